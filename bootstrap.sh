#!/bin/sh
# Set up imgresize on Debian 12: install what is missing, build, then
#   ./bootstrap.sh run    resize the sample image: type the new width and
#                         height; the result is build/try/new_sample.bmp
#   ./bootstrap.sh test   run the test suite, check the Debian package,
#                         run the suite again under sanitizers (linked with
#                         Debian's shared image library), then build
#                         the Windows program, run the suite against it
#                         under Wine and pack it into a zip
#   ./bootstrap.sh windows  cross-build the 32-bit Windows program,
#                         build-windows/imgresize.exe, check it under Wine
#                         and pack it into a zip
set -eu
cd "$(dirname "$0")"
what=${1:-run}

# Packages each step needs.  The program links the image library statically,
# built once from Debian's checked source into build/deps (fetching and
# unpacking it takes dpkg-dev and xz-utils), and reads PNG and JPEG through
# libpng and libjpeg-turbo.  The sanitizer build links Debian's shared
# package of the library.  The tests compare JPEG results with djpeg's and
# make their JPEG fixtures with cjpeg (libjpeg-turbo-progs).
build_packages="cmake g++ make pkg-config libpng-dev libjpeg62-turbo-dev zlib1g-dev
    libseccomp-dev dpkg-dev xz-utils ca-certificates"
debian_library_packages="liballegro4-dev"
test_packages="libgtest-dev imagemagick graphicsmagick python3-pil libjpeg-turbo-progs
    groff-base man-db file dpkg-dev lintian"
# The Windows build: the MinGW-w64 toolchain and zlib for it, what fetching
# and unpacking Debian's library sources takes, and Wine (32-bit, so i386
# packages) to run the program and its tests; zip packs the program and
# unzip checks the package.
windows_packages="cmake make gcc-mingw-w64-i686 g++-mingw-w64-i686 libz-mingw-w64-dev
    nasm dpkg-dev xz-utils ca-certificates imagemagick wine wine32:i386 wine64 zip unzip"

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
    echo "bootstrap: $*" >&2
    exit 1
}

# apt-get with the arguments given; its output goes to a log that is shown
# only when it fails.
apt_get() {
    log=$(mktemp)
    if ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "apt-get $* failed"
    fi
    rm -f "$log"
}

# Install the packages named in the arguments that are not installed yet.
install_packages() {
    missing=
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $p"
    done
    [ -n "$missing" ] || return 0
    echo "bootstrap: installing$missing"
    apt_get update
    apt_get install -y --no-install-recommends $missing
}

# The static image library for the Linux program, built into build/deps on
# the first run (about a quarter of a minute); later runs find it built.
linux_library() {
    sh windows/build-deps.sh build linux
}

# Configure and build into DIR with the further cmake options given.
build_into() {
    dir=$1
    shift
    cmake -S . -B "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
}

# The tool writes new_ + its argument, so it runs inside build/try on a copy
# of the sample; the user answers its two questions.
try_sample() {
    mkdir -p build/try
    cp examples/sample.bmp build/try/sample.bmp
    rm -f build/try/new_sample.bmp
    echo
    echo "Resizing build/try/sample.bmp: type a new width, Enter, a new height, Enter."
    status=0
    (cd build/try && ../imgresize sample.bmp) || status=$?
    if [ "$status" -ne 0 ]; then
        echo >&2
        fail "imgresize wrote nothing (exit status $status); type each size as a positive whole number"
    fi
    result=$(pwd)/build/try/new_sample.bmp
    set -- $(od -An -t d4 -j 18 -N 8 --endian=little "$result")
    echo "The result is $result: $1 x $2 pixels, $(wc -c <"$result") bytes."
}

run_tests() {
    ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

# Build the Debian package from build/, check it with lintian (no errors, no
# warnings), install it, run imgresize from PATH on the sample image and
# remove the package again, also when a step fails.
package_check() {
    rm -f build/imgresize_*.deb
    (cd build && cpack -G DEB)
    set -- build/imgresize_*.deb
    lint=0
    report=$(lintian --fail-on error,warning "$1" 2>&1) || lint=$?
    echo "$report" | grep -v -e '^running with root privileges' -e '^$' || true
    [ "$lint" -eq 0 ] || fail "package check: lintian reports errors or warnings"
    # The image library is linked in statically: the package must not pull
    # in its shared package, nor X11 with it.
    depends=$(dpkg-deb -f "$1" Depends)
    if echo "$depends" | grep -Eq 'liballeg|libx11|libxext|libxcursor|libxpm|libxxf86'; then
        fail "package check: depends on the image library's shared package or X11: $depends"
    fi
    trap '$sudo apt-get remove -y imgresize >/dev/null 2>&1 || true' EXIT
    apt_get install -y --reinstall "./$1"
    [ "$(command -v imgresize)" = /usr/bin/imgresize ] ||
        fail "package check: imgresize on PATH is $(command -v imgresize), not the package's"
    scratch=$(mktemp -d)
    cp examples/sample.bmp "$scratch/"
    out=$(cd "$scratch" && printf '48\n32\n' | imgresize sample.bmp) ||
        fail "package check: imgresize failed"
    [ "$out" = "$(printf '\nX Size is: 96 , Enter new X size:\nY Size is: 64 , Enter new Y size:Creating and saving: success !!')" ] ||
        fail "package check: unexpected output: $out"
    [ "$(head -c 2 "$scratch/new_sample.bmp")" = BM ] || fail "package check: no BMP result"
    rm -rf "$scratch"
    man -w imgresize >/dev/null || fail "package check: man imgresize finds no page"
    [ -f /usr/share/doc/imgresize/copyright ] || fail "package check: no copyright file"
    apt_get remove -y imgresize
    trap - EXIT
    if dpkg-query -W -f='${Status}' imgresize 2>/dev/null | grep -q "ok installed"; then
        fail "package check: still installed after removal"
    fi
    echo "package: lintian clean, installed, ran imgresize from PATH, removed"
}

# 32-bit Wine needs the i386 architecture next to the machine's own.
enable_i386() {
    dpkg --print-foreign-architectures | grep -qx i386 && return 0
    echo "bootstrap: adding the i386 architecture for 32-bit Wine"
    $sudo dpkg --add-architecture i386
}

# The Windows program: static libraries built once into build-windows/deps
# (later runs only relink), the cross-build, the smoke check of the
# libraries and the program's imports under Wine, then the zip for users,
# build-windows/imgresize-VERSION-win32.zip (the program, README.txt and
# LICENSE.txt with Windows line ends).
windows_build() {
    enable_i386
    install_packages $windows_packages
    sh windows/build-deps.sh build-windows
    build_into build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
    sh windows/smoke-check.sh build-windows
    sh windows/package.sh build-windows
}

# The black-box suite, built for Linux, against the Windows program under
# Wine; results are also compared byte for byte with the Linux build's.
windows_tests() {
    build_into build-windows/tests -DIMGRESIZE_TEST_EXE="$(pwd)/build-windows/imgresize.exe" \
        -DIMGRESIZE_LINUX_EXE="$(pwd)/build/imgresize"
    run_tests build-windows/tests
}

case $what in
run)
    install_packages $build_packages
    linux_library
    build_into build -DIMGRESIZE_TESTS=OFF
    try_sample
    ;;
test)
    install_packages $build_packages $debian_library_packages $test_packages
    linux_library
    build_into build -DIMGRESIZE_TESTS=ON
    run_tests build
    package_check
    build_into build-sanitize -DIMGRESIZE_TESTS=ON -DIMGRESIZE_SANITIZE=ON -DIMGRESIZE_DEBIAN_ALLEGRO=ON
    run_tests build-sanitize
    windows_build
    windows_tests
    ;;
windows)
    windows_build
    ;;
*)
    echo "usage: $0 [run|test|windows]" >&2
    exit 2
    ;;
esac
