#!/bin/sh
# Packs the Windows program for users:
#   windows/package.sh BUILD_DIR
# makes BUILD_DIR/imgresize-VERSION-win32.zip holding imgresize.exe,
# README.txt and LICENSE.txt; the two text files have Windows line ends
# (CR LF) and a name Windows opens, so they read correctly in Notepad.
# Then checks the zip: exactly those three files, the program as built, and
# every line of the text files ending in CR LF.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
fail() { echo "package: $*" >&2; exit 1; }

version=$(sed -n 's/^project(imgresize VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ -f "$build/imgresize.exe" ] || fail "$build/imgresize.exe is missing"
zip_name=$build/imgresize-$version-win32.zip

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp "$build/imgresize.exe" "$staging/"
# CR LF at every line end, also where a line already had its CR.
sed 's/\r*$/\r/' "$here/README.md" > "$staging/README.txt"
sed 's/\r*$/\r/' "$here/LICENSE" > "$staging/LICENSE.txt"
rm -f "$zip_name"
(cd "$staging" && zip -X -q "$zip_name" imgresize.exe README.txt LICENSE.txt)

# The check, on what the zip holds.
[ "$(unzip -Z1 "$zip_name" | LC_ALL=C sort | tr '\n' ' ')" = "LICENSE.txt README.txt imgresize.exe " ] ||
    fail "$zip_name holds $(unzip -Z1 "$zip_name" | tr '\n' ' ')"
unzip -p "$zip_name" imgresize.exe | cmp -s - "$build/imgresize.exe" ||
    fail "imgresize.exe in the zip is not the one built"
for text in README.txt LICENSE.txt; do
    lines=$(unzip -p "$zip_name" "$text" | wc -l)
    crlf=$(unzip -p "$zip_name" "$text" | grep -c "$(printf '\r')\$" || true)
    [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] ||
        fail "$text: $crlf of $lines lines end in CR LF"
done
echo "package: $zip_name (imgresize.exe, README.txt and LICENSE.txt with CR LF)"
