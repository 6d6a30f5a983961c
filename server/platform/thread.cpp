#include "platform/thread.hpp"

#include <string>

#include "platform/win32.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace qzv::thread {

namespace {

#ifdef _WIN32
// Thread names are ASCII words of ours; each byte becomes one UTF-16 unit.
std::wstring wide(std::string_view name) { return std::wstring(name.begin(), name.end()); }

void set_name(HANDLE h, std::string_view name) { ::SetThreadDescription(h, wide(name).c_str()); }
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
  set_name(static_cast<HANDLE>(t.native_handle()), name);
#else
  set_name(t.native_handle(), name);
#endif
}

}  // namespace qzv::thread
