# The Windows build: MinGW-w64 with POSIX threads (std::thread, std::mutex and
# Asio as on Linux), the libraries from the cache that scripts/win-deps fills.
# Used by `make windows` for build-win/ and by win-deps for the CMake packages.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QZV_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QZV_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZV_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QZV_WIN_HOST}-windres)
set(CMAKE_AR ${QZV_WIN_HOST}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${QZV_WIN_HOST}-ranlib CACHE FILEPATH "Archive indexer")

# The prefix view of the dependency cache.
if(NOT QZV_WIN_PREFIX)
  if(DEFINED ENV{QZV_WIN_PREFIX})
    set(QZV_WIN_PREFIX $ENV{QZV_WIN_PREFIX})
  elseif(DEFINED ENV{QZV_WIN_CACHE})
    set(QZV_WIN_PREFIX $ENV{QZV_WIN_CACHE}/prefix)
  else()
    set(QZV_WIN_PREFIX $ENV{HOME}/.cache/qzv-win/prefix)
  endif()
endif()
set(QZV_WIN_PREFIX ${QZV_WIN_PREFIX} CACHE PATH "The MinGW-w64 dependency prefix (scripts/win-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QZV_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QZV_WIN_HOST} ${QZV_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: nothing but the station's own files beside the program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
# Boost is header-only here (Asio, Beast): its version header, not its CMake package.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${QZV_WIN_PREFIX}/include)

# pkg-config reads the cache's files only, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} ${QZV_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config")

# No register allocation across calls, for the station and for every library
# the dependency cache builds with this file: a library's caller may otherwise
# count on registers its own copy of an inline or template function leaves
# alone, while the linker keeps another object's copy (CMakeLists.txt, the
# Windows block, has the whole story).
set(CMAKE_C_FLAGS_INIT "-fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")

# libstdc++, libgcc and winpthread linked in: no MinGW DLL beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

