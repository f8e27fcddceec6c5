#!/bin/sh
# Runs the Windows smoke program under Wine and checks what the real
# program will rely on:
#   windows/smoke-check.sh BUILD_DIR
# BUILD_DIR holds imgresize_smoke.exe and imgresize.exe (and gets
# wineprefix/ if missing).
# Checks: only Windows' own core DLLs imported (none for a display, sound
# or input, which Wine cannot load without a display), large-address-aware
# PE32 console program; a non-ASCII file name; BMP, PNG, JPEG under .jpg and .jpeg; CR LF
# after printf's "\n"; exit status 1 on a missing file.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
exe=$build/imgresize_smoke.exe
fail() { echo "smoke: $*" >&2; exit 1; }
[ -f "$exe" ] || fail "$exe is missing"

program=$build/imgresize.exe
[ -f "$program" ] || fail "$program is missing"
for pe in "$exe" "$program"; do
    dump=$(i686-w64-mingw32-objdump -p "$pe")
    echo "$dump" | grep -q 'Magic.*(PE32)' || fail "$pe: not a PE32 program"
    echo "$dump" | grep -q 'Subsystem.*(Windows CUI)' || fail "$pe: not a console program"
    echo "$dump" | grep -q 'large address aware' || fail "$pe: not large-address-aware"
    echo "$dump" | awk '/DLL Name:/ { print tolower($3) }' | while read -r dll; do
        case $dll in
        kernel32.dll|msvcrt.dll|advapi32.dll|shell32.dll) ;;
        *) fail "$pe imports $dll: only kernel32, msvcrt, advapi32 and shell32 (no display, sound or input DLL)" ;;
        esac
    done
done

prefix=$build/wineprefix
sh "$here/tests/wine_prefix.sh" start "$prefix"
trap 'sh "$here/tests/wine_prefix.sh" stop "$prefix"' EXIT
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; sh "$here/tests/wine_prefix.sh" stop "$prefix"' EXIT
cp "$here/examples/sample.bmp" "$scratch/été ü.bmp"
for ext in png jpg jpeg; do
    convert "$here/examples/sample.bmp" "$scratch/sample.$ext"
done
for name in "été ü.bmp" sample.png sample.jpg sample.jpeg; do
    out=$(cd "$scratch" && WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all LC_ALL=C.UTF-8 \
          wine "$exe" "$name" </dev/null | od -An -c | tr -s ' ') ||
        fail "$name: exit status $?"
    [ "$out" = " 9 6 x 6 4 \r \n" ] || fail "$name: printed '$out', not '96 x 64' and CR LF"
    [ "$(head -c 2 "$scratch/copy_$name.bmp")" = BM ] || fail "$name: no BMP copy"
done
if (cd "$scratch" && WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all wine "$exe" missing.bmp </dev/null >/dev/null); then
    fail "a missing file was loaded"
fi
# The program itself, through its decoding process: one resize of a PNG.
out=$(cd "$scratch" && printf '48\n32\n' | WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all \
      LC_ALL=C.UTF-8 wine "$program" sample.png | od -An -c | tr -s ' \n' ' ') ||
    fail "imgresize.exe sample.png: exit status $?"
case $out in
*'! ! \r \n ') ;;
*) fail "imgresize.exe sample.png printed '$out'" ;;
esac
[ "$(od -An -t d4 -j 18 -N 8 --endian=little "$scratch/new_sample.png" | tr -s ' ')" = " 48 32" ] ||
    fail "imgresize.exe wrote no 48 x 32 result"
echo "smoke: imports, non-ASCII name, BMP/PNG/JPEG (.jpg, .jpeg), CR LF, failure status, a resize by imgresize.exe: all good"
