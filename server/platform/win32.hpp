#pragma once
// <windows.h> as the Windows branches of the platform layer include it: without
// the min and max macros and without the rarely used parts (sockets, shell and
// the like are included by name where needed). Nothing off Windows.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
