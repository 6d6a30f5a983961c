#pragma once
// <windows.h> as the Windows branches of the platform layer include it: without
// the min and max macros and without the rarely used parts (sockets, shell and
// the like are included by name where needed), with the few helpers every
// branch shares. Nothing off Windows.
//
// Inside the station every text is UTF-8; the Windows API is called in its
// UTF-16 form (the ...W functions) only, so a user or folder name outside the
// machine's ANSI code page survives.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace qzv::win32 {

// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);
// The system's own sentence for an error code, without the trailing line end
// ("error 1234" when the system has none).
std::string error_text(DWORD code);

// A function of a DLL of the system folder, bound on first use and kept for the
// life of the process; nullptr when the DLL or the function is missing (an older
// Windows). Only the system folder is searched, never the program's folder or
// the working folder, so a planted DLL of the same name is never loaded.
void* system_function(const wchar_t* dll, const char* name);

template <class Fn>
Fn system_fn(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(system_function(dll, name));
}

// A handle closed at the end of its scope (nullptr and INVALID_HANDLE_VALUE hold nothing).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qzv::win32
#endif
