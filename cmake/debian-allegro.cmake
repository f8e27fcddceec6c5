# The image library from Debian's shared packages (liballegro4-dev,
# libloadpng4-dev, libjpgalleg4-dev): what the sanitizer and fuzzing builds
# link, since their instrumentation cannot see into the static build's
# link-time code.
pkg_check_modules(ALLEGRO REQUIRED IMPORTED_TARGET allegro)
pkg_check_modules(LOADPNG REQUIRED IMPORTED_TARGET loadpng)
pkg_check_modules(JPGALLEG REQUIRED IMPORTED_TARGET jpgalleg)
add_library(imgresize_image_library INTERFACE)
target_link_libraries(imgresize_image_library INTERFACE
  PkgConfig::LOADPNG PkgConfig::JPGALLEG PkgConfig::ALLEGRO)
