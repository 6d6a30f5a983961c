#pragma once
// setenv and unsetenv for the test programs of the Windows build, whose C
// runtime has _putenv_s instead (which sets the process's environment too, so
// the platform layer's GetEnvironmentVariableW sees the change). Included ahead
// of every test source there (cmake/qzv_windows_tests.cmake); nothing elsewhere.
#ifdef _WIN32
#include <stdio.h>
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
#endif
