#pragma once
// Included first in every compile of the Windows build (CMakeLists.txt). The
// Windows headers come in here, <winsock2.h> before <windows.h> as Asio needs
// them, so that the 16-bit leftovers of <minwindef.h> can go once for all: the
// empty macros `near` and `far` would silently erase the station's names of
// that spelling. NEAR and FAR, which later Windows headers still use, stay empty.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#undef near
#undef far
#undef NEAR
#define NEAR
#undef FAR
#define FAR
#endif
