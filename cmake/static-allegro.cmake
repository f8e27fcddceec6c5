# The image library as windows/build-deps.sh BUILD_DIR linux builds it from
# Debian's checked source: static, link-time optimised, without X11 or any
# other display, sound or input driver.  The program then loads no shared
# library of the image library's and none of X11's.

set(IMGRESIZE_ALLEGRO_PREFIX "${CMAKE_BINARY_DIR}/deps/prefix" CACHE PATH
  "Prefix holding the static build of the image library (windows/build-deps.sh BUILD_DIR linux)")
# The library's add-ons the program links, in link order: none, since PNG
# and JPEG are read through libpng and libjpeg-turbo directly.
set(IMGRESIZE_ALLEGRO_ADDONS)

function(imgresize_find_static_lib var name)
  find_library(${var} NAMES lib${name}.a PATHS ${IMGRESIZE_ALLEGRO_PREFIX}/lib NO_DEFAULT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "lib${name}.a not found in ${IMGRESIZE_ALLEGRO_PREFIX}/lib: run "
      "sh windows/build-deps.sh ${CMAKE_BINARY_DIR} linux first (about a quarter of a minute), "
      "or configure with -DIMGRESIZE_DEBIAN_ALLEGRO=ON to link Debian's shared packages")
  endif()
endfunction()

set(libs)
foreach(addon IN LISTS IMGRESIZE_ALLEGRO_ADDONS)
  imgresize_find_static_lib(IMGRESIZE_LIB_${addon} ${addon})
  list(APPEND libs ${IMGRESIZE_LIB_${addon}})
endforeach()
imgresize_find_static_lib(IMGRESIZE_LIB_ALLEGRO alleg)
list(APPEND libs ${IMGRESIZE_LIB_ALLEGRO})
find_package(Threads REQUIRED)

# The archives hold GCC's intermediate code: the program's link optimises
# across them and the program's own code, so it needs -flto too.  The
# library's code is generated in that link, so two of its warnings that need
# whole-program analysis show up there; both are the library's own and are
# turned off for the link: strncat bounded by the source's length after the
# destination was checked to be large enough (libc.c, unix/ufile.c), and
# free() of the wrong pointer on an out-of-memory path of its configuration
# reader (config.c frees name where it means *name), which only runs when a
# configuration line cannot be allocated.
add_library(imgresize_image_library INTERFACE)
target_include_directories(imgresize_image_library SYSTEM INTERFACE ${IMGRESIZE_ALLEGRO_PREFIX}/include)
target_link_libraries(imgresize_image_library INTERFACE ${libs} Threads::Threads m rt)
target_link_options(imgresize_image_library INTERFACE
  -flto=auto -Wno-stringop-overflow -Wno-free-nonheap-object)
