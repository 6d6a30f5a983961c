#pragma once
// setenv and unsetenv for the test programs of the Windows build, whose C
// runtime has _putenv_s instead (which sets the process's environment too, so
// the platform layer's GetEnvironmentVariableW sees the change). Included ahead
// of every test source there (cmake/qzv_windows_tests.cmake); nothing elsewhere.
#ifdef _WIN32
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdlib.h>

// kernel32's own, declared here so that <windows.h> and its macros stay out of
// every test source.
extern "C" __declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name, const char* value);

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && ::getenv(name)) return 0;
  if (*value) return ::_putenv_s(name, value) == 0 ? 0 : -1;
  // The C runtime removes a variable set to nothing; the system keeps it, empty.
  ::_putenv_s(name, "");
  return SetEnvironmentVariableA(name, "") ? 0 : -1;
}
inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }

// The C runtime holds a piped standard output back in a buffer, which a test
// program that crashes or ends by std::terminate loses, and with it the lines
// that name the failing case: unbuffered in the test programs.
inline const bool qzv_test_output_unbuffered = [] { return ::setvbuf(stdout, nullptr, _IONBF, 0) == 0; }();

// A test program ended by std::terminate prints its stack's return addresses
// first (the symbols are in the program: x86_64-w64-mingw32-nm -C), since
// no debugger runs beside the suite.
extern "C" __declspec(dllimport) unsigned short __stdcall RtlCaptureStackBackTrace(unsigned long skip,
                                                                                   unsigned long count, void** frames,
                                                                                   unsigned long* hash);
inline const bool qzv_test_terminate_traced = [] {
  std::set_terminate([] {
    void* frames[48];
    const unsigned short n = RtlCaptureStackBackTrace(0, 48, frames, nullptr);
    std::fprintf(stderr, "terminate called%s; stack:", std::current_exception() ? " with an exception" : "");
    for (unsigned short i = 0; i < n; ++i) std::fprintf(stderr, " %p", frames[i]);
    std::fprintf(stderr, "\n");
    std::abort();
  });
  return true;
}();
#endif
