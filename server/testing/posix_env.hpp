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
#include <windows.h>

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

// The calling thread's stack as return addresses, ending the line that the
// caller began (the symbols are in the program: x86_64-w64-mingw32-nm -C).
inline void qzv_test_print_stack() {
  void* frames[48];
  const unsigned short n = RtlCaptureStackBackTrace(0, 48, frames, nullptr);
  std::fprintf(stderr, "; stack:");
  for (unsigned short i = 0; i < n; ++i) std::fprintf(stderr, " %p", frames[i]);
  std::fprintf(stderr, "\n");
}

// A test program ended by std::terminate prints its stack first, since no
// debugger runs beside the suite.
inline const bool qzv_test_terminate_traced = [] {
  std::set_terminate([] {
    std::fprintf(stderr, "terminate called%s", std::current_exception() ? " with an exception" : "");
    qzv_test_print_stack();
    std::abort();
  });
  return true;
}();

// A test program that crashes prints the exception's code and address and its
// stack's return addresses, and ends with the exception's code as its exit
// status (0xC0000005 reads 5 to the shell), which CTest counts as a failure.
// The prefixes of the Wine runs keep Wine's debugger from attaching to it too
// (scripts/wine-crash-exit): with it, the program ended with status 0.
inline const bool qzv_test_crash_traced = [] {
  ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* e) -> LONG {
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p", e->ExceptionRecord->ExceptionCode,
                 e->ExceptionRecord->ExceptionAddress);
    qzv_test_print_stack();
    return EXCEPTION_EXECUTE_HANDLER;
  });
  return true;
}();
#endif
