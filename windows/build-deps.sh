#!/bin/sh
# Build the image library the program links statically, from Debian's
# checked source, with one recipe for both platforms:
#   windows/build-deps.sh BUILD_DIR [windows|linux]
# fetches Debian's source package of allegro4.4 (and, for Windows, of
# libpng1.6 and libjpeg-turbo) through a private apt configuration (the
# system's sources stay as they are), checks them against their .dsc checksums and installs the
# static libraries into BUILD_DIR/deps/prefix.  The library is built -O2
# with link-time optimisation for the platform's baseline processor, with
# no display, sound or input driver: the program only loads and saves
# images.  A second run that finds the prefix built from the same versions
# by the same recipe does nothing, so a rebuild only relinks.
#   windows  (the default) cross-built with the MinGW-w64 i686 toolchain,
#            with static libpng and libjpeg-turbo (its SIMD code assembled
#            by nasm); needs gcc-mingw-w64-i686 g++-mingw-w64-i686
#            libz-mingw-w64-dev nasm
#   linux    built with the system's gcc; the program links Debian's libpng
#            and libjpeg-turbo
# Installs no packages.
set -eu

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [windows|linux]" >&2; exit 2; }
target=${2:-windows}
case $target in
windows|linux) ;;
*) echo "usage: $0 BUILD_DIR [windows|linux]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
deps=$build/deps
prefix=$deps/prefix
if [ "$target" = windows ]; then
    host=i686-w64-mingw32
else
    host=$(gcc -dumpmachine 2>/dev/null || echo "$(uname -m)-linux-gnu")
fi
jobs=$(nproc 2>/dev/null || echo 2)

# The library's PNG and JPEG add-ons (loadpng, jpgalleg): not built, since
# the program reads PNG and JPEG through libpng and libjpeg-turbo itself.
# Set to 1 to build them into the same prefix.
allegro_addons=0

die() { echo "build-deps: $*" >&2; exit 1; }
step_start=0
step() { step_start=$(date +%s); echo "build-deps: $*"; }
step_done() { echo "build-deps: $* ($(( $(date +%s) - step_start )) s)"; }

if [ "$target" = windows ]; then
    for tool in $host-gcc $host-g++ $host-gcc-ar $host-gcc-ranlib cmake make apt-get dpkg-source sha256sum nasm; do
        command -v "$tool" >/dev/null ||
            die "$tool is missing (packages: gcc-mingw-w64-i686 g++-mingw-w64-i686 cmake make apt dpkg-dev coreutils nasm)"
    done
    [ -f /usr/$host/lib/libz.a ] && [ -f /usr/$host/include/zlib.h ] ||
        die "zlib for $host is missing (package: libz-mingw-w64-dev)"
else
    for tool in gcc g++ gcc-ar gcc-ranlib cmake make apt-get dpkg-source sha256sum; do
        command -v "$tool" >/dev/null ||
            die "$tool is missing (packages: gcc g++ cmake make apt dpkg-dev coreutils)"
    done
    [ "$allegro_addons" -eq 0 ] || [ -f /usr/include/png.h ] ||
        die "libpng headers are missing (package: libpng-dev)"
fi

# The stamp names the source versions, the target and this recipe's
# revision; with it in place the prefix is complete and nothing is fetched.
# Remove BUILD_DIR/deps to fetch and build the suite's current versions.
recipe=3
stamp=$prefix/.versions
if [ -f "$stamp" ] && grep -q " host $host addons $allegro_addons recipe $recipe\$" "$stamp"; then
    echo "build-deps: $prefix is built ($(cat "$stamp"))"
    exit 0
fi

# -- Private apt configuration: the deb-src side of the mirror and suite the
# machine already uses, with its own lists, cache and (empty) status.
apt_dir=$deps/apt
mirror_and_suite() {
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        # deb822: the first stanza's URIs and first suite.
        awk '/^URIs:/ && !u { u = $2 } /^Suites:/ && !s { s = $2 } END { if (u && s) print u, s }' \
            /etc/apt/sources.list.d/debian.sources
    elif [ -f /etc/apt/sources.list ]; then
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break;
                           print $i, $(i + 1); exit }' /etc/apt/sources.list
    fi
}
apt_private() {
    tool=$1
    shift
    "$tool" -q -o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/state/status" \
        -o Dir::Cache="$apt_dir/cache" -o Dir::Etc::SourceList="$apt_dir/sources.list" \
        -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" -o APT::Sandbox::User=root "$@"
}

# Prints the version of a source package in the private lists.
source_version() {
    apt_private apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}

# Checks FILE against the SHA-256 sum listed for it in DSC.
check_sum() {
    dsc=$1 file=$2
    want=$(awk -v f="$(basename "$file")" '
        /^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && $3 == f { print $1 }' "$dsc")
    [ -n "$want" ] || die "$(basename "$file") is not listed in $(basename "$dsc")"
    have=$(sha256sum "$file" | cut -d' ' -f1)
    [ "$have" = "$want" ] || die "$(basename "$file"): sha256 $have, $(basename "$dsc") lists $want"
}

step "apt lists for deb-src"
# shellcheck disable=SC2046 # two words: mirror and suite
set -- $(mirror_and_suite)
[ $# -eq 2 ] || die "cannot read the mirror from /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
mirror=$1 suite=$2
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
: > "$apt_dir/state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=
[ -f "$keyring" ] && signed="[signed-by=$keyring] "
echo "deb-src $signed$mirror $suite main" > "$apt_dir/sources.list"
apt_private apt-get update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log" >&2; die "apt-get update failed"; }
allegro_version=$(source_version allegro4.4)
[ -n "$allegro_version" ] || die "no allegro4.4 source in $mirror $suite"
png_version=
jpeg_version=
if [ "$target" = windows ]; then
    png_version=$(source_version libpng1.6)
    [ -n "$png_version" ] || die "no libpng1.6 source in $mirror $suite"
fi
step_done "allegro4.4 $allegro_version${png_version:+, libpng1.6 $png_version} from $mirror $suite"

step "fetching the sources"
src=$deps/src
rm -rf "$src" "$prefix"
mkdir -p "$src"
upstream() { echo "${1#*:}" | sed 's/-[^-]*$//'; }
allegro_up=$(upstream "$allegro_version")
: >"$src/fetch.log"
if [ -n "$png_version" ]; then
    (cd "$src" && apt_private apt-get source --download-only "libpng1.6=$png_version") >>"$src/fetch.log" 2>&1 ||
        { cat "$src/fetch.log" >&2; die "fetching libpng1.6 failed"; }
    png_dsc=$src/libpng1.6_${png_version#*:}.dsc
    [ -f "$png_dsc" ] || { cat "$src/fetch.log" >&2; die "$(basename "$png_dsc") was not fetched"; }
    for f in "$src"/libpng1.6_*.tar.*; do
        check_sum "$png_dsc" "$f"
    done
fi
# The allegro4.4 .debian.tar.xz named in the .dsc is missing from the
# archive (404), so apt-get reports a failure after fetching the .dsc and
# the upstream .orig tarball; build from that upstream tarball alone, which
# is checked against the .dsc below.  Debian's patches therefore cannot be
# applied; they are packaging and fixes for the drivers this build leaves
# out.
(cd "$src" && apt_private apt-get source --download-only "allegro4.4=$allegro_version") >>"$src/fetch.log" 2>&1 || true
allegro_dsc=$src/allegro4.4_${allegro_version#*:}.dsc
allegro_orig=$src/allegro4.4_$allegro_up.orig.tar.gz
for f in "$allegro_dsc" "$allegro_orig"; do
    [ -f "$f" ] || { cat "$src/fetch.log" >&2; die "$(basename "$f") was not fetched"; }
done
check_sum "$allegro_dsc" "$allegro_orig"
step_done "sources fetched and checked"

if [ -n "$png_version" ]; then
    step "building libpng $png_version"
    dpkg-source -x "$png_dsc" "$src/libpng" >"$src/libpng-unpack.log" 2>&1 ||
        { cat "$src/libpng-unpack.log" >&2; die "dpkg-source -x failed"; }
    (
        cd "$src/libpng"
        ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
            --disable-tools --without-binconfigs CFLAGS="-O2" \
            CPPFLAGS="-I/usr/$host/include" LDFLAGS="-L/usr/$host/lib"
        make -j"$jobs" libpng16.la
        make install-libLTLIBRARIES install-nodist_pkgincludeHEADERS install-pkgincludeHEADERS \
            install-pkgconfigDATA install-header-links install-library-links
    ) >"$src/libpng-build.log" 2>&1 || { tail -40 "$src/libpng-build.log" >&2; die "libpng build failed"; }
    [ -f "$prefix/lib/libpng.a" ] && [ -f "$prefix/include/png.h" ] || die "libpng did not install"
    step_done "libpng built"
fi

# libjpeg-turbo, for Windows only: its own fetch, check and build, static,
# with its SIMD code (nasm assembles the i686 routines).
if [ "$target" = windows ]; then
    step "building libjpeg-turbo"
    jpeg_version=$(source_version libjpeg-turbo)
    [ -n "$jpeg_version" ] || die "no libjpeg-turbo source in $mirror $suite"
    (cd "$src" && apt_private apt-get source --download-only "libjpeg-turbo=$jpeg_version") >"$src/jpeg-fetch.log" 2>&1 ||
        { cat "$src/jpeg-fetch.log" >&2; die "fetching libjpeg-turbo failed"; }
    jpeg_dsc=$src/libjpeg-turbo_${jpeg_version#*:}.dsc
    [ -f "$jpeg_dsc" ] || { cat "$src/jpeg-fetch.log" >&2; die "$(basename "$jpeg_dsc") was not fetched"; }
    for f in "$src"/libjpeg-turbo_*.tar.*; do
        check_sum "$jpeg_dsc" "$f"
    done
    dpkg-source -x "$jpeg_dsc" "$src/libjpeg-turbo" >"$src/jpeg-unpack.log" 2>&1 ||
        { cat "$src/jpeg-unpack.log" >&2; die "dpkg-source -x libjpeg-turbo failed"; }
    (
        cmake -S "$src/libjpeg-turbo" -B "$src/jpeg-build" \
            -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
            -DIMGRESIZE_WINDOWS_DEPS="$prefix" \
            -DCMAKE_ASM_NASM_COMPILER=nasm \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON \
            -DREQUIRE_SIMD=ON -DWITH_JPEG8=OFF
        cmake --build "$src/jpeg-build" -j "$jobs" --target jpeg-static
        mkdir -p "$prefix/lib" "$prefix/include"
        cp "$src/jpeg-build/libjpeg.a" "$prefix/lib/libjpeg.a"
        cp "$src/libjpeg-turbo/jpeglib.h" "$src/libjpeg-turbo/jmorecfg.h" "$src/libjpeg-turbo/jerror.h" \
            "$src/jpeg-build/jconfig.h" "$prefix/include/"
    ) >"$src/jpeg-build.log" 2>&1 || { tail -40 "$src/jpeg-build.log" >&2; die "libjpeg-turbo build failed"; }
    grep -q "SIMD extensions: i386" "$src/jpeg-build.log" || die "libjpeg-turbo built without its SIMD code"
    step_done "libjpeg-turbo $jpeg_version built, with SIMD"
fi

# -- Allegro: the same options on both platforms.  Static, no modules, no
# drivers for X11, the Linux console, sound or OpenGL, no examples, tools,
# tests or documentation; -O2 with link-time optimisation (the archives hold
# GCC's intermediate code, indexed by gcc-ar, and the program's link
# optimises across them).  No -march: the compiler's baseline, as Debian
# builds it.
addon_options="-DWANT_LOADPNG=OFF -DWANT_JPGALLEG=OFF"
[ "$allegro_addons" -eq 0 ] || addon_options="-DWANT_LOADPNG=ON -DWANT_JPGALLEG=ON"
if [ "$target" = windows ]; then
    # Allegro guesses the MinGW tree from the compiler's path (/usr) unless
    # told; its DirectX checks want ddraw.h, dinput.h, dsound.h and the
    # ddraw, dinput, dsound and dxguid import libraries, all in MinGW-w64.
    export MINGDIR=/usr/$host
    platform_options="-DCMAKE_TOOLCHAIN_FILE=$here/cmake/mingw-i686.cmake
        -DIMGRESIZE_WINDOWS_DEPS=$prefix
        -DCMAKE_AR=/usr/bin/$host-gcc-ar -DCMAKE_RANLIB=/usr/bin/$host-gcc-ranlib
        -DPNG_PNG_INCLUDE_DIR=$prefix/include -DPNG_LIBRARY=$prefix/lib/libpng.a
        -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a"
else
    platform_options="-DCMAKE_AR=$(command -v gcc-ar) -DCMAKE_RANLIB=$(command -v gcc-ranlib)
        -DWANT_X11=OFF -DWANT_LINUX_CONSOLE=OFF -DWANT_MODULES=OFF
        -DWANT_OSS=OFF -DWANT_ALSA=OFF -DWANT_JACK=OFF -DWANT_SGIAUDIO=OFF"
fi
step "building Allegro $allegro_up for $target$( [ "$allegro_addons" -eq 0 ] || echo ' with loadpng and jpgalleg')"
tar -C "$src" -xzf "$allegro_orig"
allegro_src=$src/allegro-$allegro_up
[ -d "$allegro_src" ] || die "$allegro_orig did not unpack into allegro-$allegro_up"
(
    # shellcheck disable=SC2086 # option lists
    cmake -S "$allegro_src" -B "$src/allegro-build" $platform_options $addon_options \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DCMAKE_C_FLAGS="-flto=auto" -DCMAKE_CXX_FLAGS="-flto=auto" \
        -DSHARED=OFF -DWANT_EXAMPLES=OFF -DWANT_TOOLS=OFF -DWANT_TESTS=OFF \
        -DWANT_DOCS=OFF -DWANT_ALLEGROGL=OFF -DWANT_LOGG=OFF
    cmake --build "$src/allegro-build" -j "$jobs"
    cmake --install "$src/allegro-build"
) >"$src/allegro-build.log" 2>&1 || { tail -40 "$src/allegro-build.log" >&2; die "Allegro build failed"; }
[ -f "$prefix/lib/liballeg.a" ] || die "Allegro did not install"
step_done "Allegro built"

echo "allegro4.4 $allegro_version${png_version:+ libpng1.6 $png_version}${jpeg_version:+ libjpeg-turbo $jpeg_version} host $host addons $allegro_addons recipe $recipe" > "$stamp"
echo "build-deps: installed into $prefix ($(du -sh "$prefix" | cut -f1))"
