#include "platform/thread.hpp"

#include <stdexcept>
#include <string>

#include "platform/win32.hpp"

#ifdef _WIN32
#include <tlhelp32.h>
#else
#include <pthread.h>

#include <filesystem>
#include <fstream>
#endif

namespace qzv::thread {

namespace {

#ifdef _WIN32
// SetThreadDescription came with Windows 10 1607; it is looked up at run time so
// that the station still starts (with unnamed threads) where it is missing.
using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);

using ReadDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

void set_name(HANDLE h, std::string_view name) {
  static const auto describe = win32::system_fn<Describe>(L"kernel32.dll", "SetThreadDescription");
  if (describe && h) describe(h, win32::wide(name).c_str());
}

std::string name_of(HANDLE h) {
  static const auto read = win32::system_fn<ReadDescription>(L"kernel32.dll", "GetThreadDescription");
  PWSTR text = nullptr;
  std::string out;
  if (read && h && SUCCEEDED(read(h, &text)) && text) out = win32::narrow(text);
  if (text) ::LocalFree(text);  // the description is the system's LocalAlloc'd copy
  return out;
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

std::string this_thread_name() {
#ifdef _WIN32
  return name_of(::GetCurrentThread());
#else
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
#endif
}

std::vector<std::string> process_thread_names() {
  std::vector<std::string> out;
#ifdef _WIN32
  // Toolhelp lists every thread of the system; this process's are kept.
  win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap.valid()) return out;
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap.get(), &e); more; more = ::Thread32Next(snap.get(), &e)) {
    if (e.th32OwnerProcessID != self) continue;
    win32::Handle t(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID));
    out.push_back(t.valid() ? name_of(t.get()) : "");
  }
#else
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
#endif
  return out;
}

#ifdef _WIN32
// Fiber-local storage: the system hands each thread's value to the callback when
// the thread ends (a thread is its own single fiber), reading nothing of the C
// runtime's.
ThreadSlot::ThreadSlot(void (*cleanup)(void*)) {
  const DWORD index = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(cleanup));
  if (index == FLS_OUT_OF_INDEXES) throw std::runtime_error("no per-thread slot left");
  key_ = index;
}
void* ThreadSlot::get() const { return ::FlsGetValue(static_cast<DWORD>(key_)); }
void ThreadSlot::set(void* value) const { ::FlsSetValue(static_cast<DWORD>(key_), value); }
#else
ThreadSlot::ThreadSlot(void (*cleanup)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, cleanup) != 0) throw std::runtime_error("no per-thread slot left");
  key_ = key;
}
void* ThreadSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }
void ThreadSlot::set(void* value) const { pthread_setspecific(static_cast<pthread_key_t>(key_), value); }
#endif

}  // namespace qzv::thread
