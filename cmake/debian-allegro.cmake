# The image library from Debian's shared package (liballegro4-dev): what
# the sanitizer and fuzzing builds link, since their instrumentation cannot
# see into the static build's link-time code.
pkg_check_modules(ALLEGRO REQUIRED IMPORTED_TARGET allegro)
add_library(imgresize_image_library INTERFACE)
target_link_libraries(imgresize_image_library INTERFACE PkgConfig::ALLEGRO)
