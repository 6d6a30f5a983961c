#include "platform/thread.hpp"

#include <string>

#include "platform/win32.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace qzv::thread {

namespace {

#ifdef _WIN32
// SetThreadDescription came with Windows 10 1607; it is looked up at run time so
// that the station still starts (with unnamed threads) where it is missing.
using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void set_name(HANDLE h, std::string_view name) {
  static const auto describe = win32::system_fn<Describe>(L"kernel32.dll", "SetThreadDescription");
  if (describe && h) describe(h, win32::wide(name).c_str());
}

// The Win32 handle behind a std::thread: the handle itself where the thread
// library is Windows' own, the one winpthreads keeps behind its thread id otherwise.
HANDLE handle_of(std::thread& t) {
#if defined(__MINGW32__) && defined(_GLIBCXX_HAS_GTHREADS)
  return static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
#else
  return static_cast<HANDLE>(t.native_handle());
#endif
}
#else
void set_name(pthread_t t, std::string_view name) {
  const std::string cut(name.substr(0, OS_NAME_MAX));
  pthread_setname_np(t, cut.c_str());
}
#endif

}  // namespace

void name_this_thread(std::string_view name) {
#ifdef _WIN32
  set_name(::GetCurrentThread(), name);
#else
  set_name(pthread_self(), name);
#endif
}

void name_thread(std::thread& t, std::string_view name) {
  if (!t.joinable()) return;
#ifdef _WIN32
  set_name(handle_of(t), name);
#else
  set_name(t.native_handle(), name);
#endif
}

}  // namespace qzv::thread
