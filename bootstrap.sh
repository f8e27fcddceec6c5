#!/bin/sh
# Set up imgresize on Debian 12: install what is missing, build, then
#   ./bootstrap.sh run    resize the sample image: type the new width and
#                         height; the result is build/try/new_sample.bmp
#   ./bootstrap.sh test   run the test suite, check the Debian package,
#                         run the suite again under sanitizers
set -eu
cd "$(dirname "$0")"
what=${1:-run}

# Packages each step needs.  libpng-dev and zlib1g-dev are named because the
# PNG add-on links them but its -dev package does not pull them in.
build_packages="cmake g++ make pkg-config liballegro4-dev libloadpng4-dev libjpgalleg4-dev
    libpng-dev zlib1g-dev libseccomp-dev"
test_packages="libgtest-dev imagemagick graphicsmagick python3-pil groff-base man-db file
    dpkg-dev lintian"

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

case $what in
run)
    install_packages $build_packages
    build_into build -DIMGRESIZE_TESTS=OFF
    try_sample
    ;;
test)
    install_packages $build_packages $test_packages
    build_into build -DIMGRESIZE_TESTS=ON
    run_tests build
    package_check
    build_into build-sanitize -DIMGRESIZE_TESTS=ON -DIMGRESIZE_SANITIZE=ON
    run_tests build-sanitize
    ;;
*)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
