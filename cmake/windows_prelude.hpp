#pragma once
// Included first in every compile of the Windows build (CMakeLists.txt). The
// Windows headers come in here, <winsock2.h> before <windows.h> as Asio needs
// them, so that the 16-bit leftovers of <minwindef.h> can go once for all: the
// empty macros `near` and `far` would silently erase the station's names of
// that spelling. NEAR and FAR, which later Windows headers still use, stay empty.
//
// <pthread.h> comes first of all. Asio picks its thread class by whether
// _POSIX_THREADS is defined when its config is first read, and winpthreads
// defines it only once <pthread.h> is in (through the standard library's
// <mutex> or <thread>). Files that include Asio before those would build Asio's
// Windows thread class and the others its POSIX one, and the linker keeps one
// copy of each inline function: an io_context or thread pool made in one file
// and joined in another read one class's fields as the other's (joins that
// never ended, std::terminate, handles closed that were never its own).
#ifdef _WIN32
#include <pthread.h>
#include <winsock2.h>
#include <windows.h>
#undef near
#undef far
#undef NEAR
#define NEAR
#undef FAR
#define FAR
#endif
