#!/bin/sh
# Build the fuzz targets with clang's libFuzzer into build-fuzz/ (or $1),
# from the same CMake targets as the program:
#   fuzz_load        the program's load path, with AddressSanitizer and
#                    UndefinedBehaviorSanitizer on the program's own code
#   fuzz_load_plain  the same without sanitizers: its decoding child dies of
#                    exactly what the shipped program's would
#   fuzz_library     the library's decoders in-process, no sandbox; without
#                    sanitizers so that the C library's heap checks stay on
#                    (the library itself is not instrumented either way; all
#                    link Debian's shared library, since clang cannot read
#                    the static build's GCC link-time code)
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
for kind in sanitized plain; do
    sanitize=OFF
    [ $kind = sanitized ] && sanitize=ON
    cmake -S . -B "$out/$kind" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DIMGRESIZE_FUZZ=ON -DIMGRESIZE_TESTS=OFF -DIMGRESIZE_SANITIZE=$sanitize \
        -DIMGRESIZE_DEBIAN_ALLEGRO=ON >/dev/null
    cmake --build "$out/$kind" -j "$jobs" --target fuzz_load fuzz_library
done
cp "$out/sanitized/fuzz/fuzz_load" "$out/fuzz_load"
cp "$out/plain/fuzz/fuzz_load" "$out/fuzz_load_plain"
cp "$out/plain/fuzz/fuzz_library" "$out/fuzz_library"
echo "fuzz targets in $out: fuzz_load fuzz_load_plain fuzz_library"
