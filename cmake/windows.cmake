# The 32-bit Windows build (cross-compiled with cmake/mingw-i686.cmake):
# a console program linked statically against libpng, libjpeg-turbo, zlib
# and Allegro, so that it needs no DLL beyond Windows' own.  The libraries
# come from IMGRESIZE_WINDOWS_DEPS, the prefix that windows/build-deps.sh
# fills.

set(IMGRESIZE_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps/prefix" CACHE PATH
  "Prefix holding the static Windows builds of libpng, libjpeg-turbo and Allegro")

# Static archives only: MinGW-w64 also ships import libraries (libz.dll.a)
# that would tie the program to a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
function(imgresize_find_windows_lib var name)
  find_library(${var} NAMES ${name}
    PATHS ${IMGRESIZE_WINDOWS_DEPS}/lib /usr/i686-w64-mingw32/lib
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "lib${name}.a not found in ${IMGRESIZE_WINDOWS_DEPS}/lib: "
      "run windows/build-deps.sh ${CMAKE_BINARY_DIR} first")
  endif()
endfunction()
imgresize_find_windows_lib(IMGRESIZE_LIB_ALLEGRO alleg)
imgresize_find_windows_lib(IMGRESIZE_LIB_PNG png16)
imgresize_find_windows_lib(IMGRESIZE_LIB_JPEG jpeg)
imgresize_find_windows_lib(IMGRESIZE_LIB_ZLIB z)

# Everything code on the libraries needs: headers and the static libraries
# in link order.  With the program's own driver lists (see below) nothing
# of Allegro's Windows drivers is linked, so kernel32 is the only system
# library it needs.
add_library(imgresize_image_library INTERFACE)
target_include_directories(imgresize_image_library INTERFACE ${IMGRESIZE_WINDOWS_DEPS}/include)
target_compile_definitions(imgresize_image_library INTERFACE ALLEGRO_STATICLINK ALLEGRO_USE_CONSOLE)
target_link_libraries(imgresize_image_library INTERFACE
  ${IMGRESIZE_LIB_ALLEGRO} ${IMGRESIZE_LIB_PNG} ${IMGRESIZE_LIB_JPEG} ${IMGRESIZE_LIB_ZLIB}
  kernel32)
# Allegro's archives hold GCC's intermediate code (the same recipe as on
# Linux, see static-allegro.cmake, also for the library's own warnings that
# surface in this link).
target_link_options(imgresize_image_library INTERFACE
  -flto=auto -Wno-stringop-overflow -Wno-free-nonheap-object)

set(IMGRESIZE_ISOLATION decoder/isolate_windows.cpp)
# Tokens (advapi32); the process's memory (psapi, in kernel32 since
# Windows 7); the command line split (shell32).
set(IMGRESIZE_ISOLATION_LIBS advapi32)
set(IMGRESIZE_PLATFORM platform/windows.cpp)
set(IMGRESIZE_PLATFORM_LIBS shell32)

# A self-contained 32-bit console program: no DLL beyond Windows' own, and
# the whole 4 GiB of address space a 64-bit Windows gives such a program.
# The library's driver lists are the program's own (windows/driver_lists.cpp):
# only the SYSTEM_NONE driver, so no display, sound or input driver is linked.
function(imgresize_windows_program target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/windows/driver_lists.cpp)
  target_link_options(${target} PRIVATE
    -static -static-libgcc -static-libstdc++ -Wl,--large-address-aware)
endfunction()

# A small program that proves the link and the libraries at run time:
# wide command line, PNG and JPEG loading through the program's loaders,
# the BMP writer.
add_executable(imgresize_smoke windows/smoke.cpp)
target_compile_options(imgresize_smoke PRIVATE -Wall -Wextra -municode)
target_link_libraries(imgresize_smoke PRIVATE imgresize_loaders imgresize_image_library)
imgresize_windows_program(imgresize_smoke)
target_link_options(imgresize_smoke PRIVATE -municode)
