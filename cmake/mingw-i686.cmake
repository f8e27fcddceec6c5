# Cross-compiling for 32-bit Windows with Debian's MinGW-w64 i686 toolchain
# (gcc-mingw-w64-i686, g++-mingw-w64-i686):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_TRIPLE i686-w64-mingw32)
# Debian ships each compiler in a win32-threads and a posix-threads flavour;
# the plain names follow the alternatives system (win32 by default), which is
# all a single-threaded program needs and keeps winpthread out of the link.
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Headers and libraries come only from the toolchain's own tree and from the
# built dependencies (IMGRESIZE_WINDOWS_DEPS, a prefix with include/ and
# lib/), never from the Linux system; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(IMGRESIZE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${IMGRESIZE_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMGRESIZE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
