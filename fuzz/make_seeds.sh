#!/bin/sh
# Remake the seed corpus fuzz/seeds/<format>/: a few tiny valid files per
# format, written by ImageMagick, GraphicsMagick and Pillow from one 12 x 8
# picture, by hand for BMP layouts those writers do not make, and by
# make_lbm.py for LBM.
set -eu
cd "$(dirname "$0")"
IM=/usr/bin/convert   # ImageMagick itself, whatever else is first on PATH
PY=/usr/bin/python3   # the one with Pillow
rm -rf seeds
mkdir -p seeds/bmp seeds/pcx seeds/tga seeds/lbm seeds/png seeds/jpg
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
$PY - "$base" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
im = Image.new("RGB", (12, 8))
im.putdata([((x * 21) & 255, (y * 33) & 255, (x * y * 7 + 40) & 255)
            for y in range(8) for x in range(12)])
im.save(d + "/base.png")
im.convert("RGBA").save(d + "/rgba.png")
# Pillow's own writers, for files laid out differently from ImageMagick's
im.convert("RGBA").save("seeds/bmp/32bit-bi_rgb.bmp")
im.save("seeds/tga/24bit-rle-pillow.tga", compression="tga_rle")
im.convert("L").save("seeds/tga/gray.tga")
im.quantize(16).save("seeds/pcx/4bit-palette-pillow.pcx")
im.convert("1").save("seeds/pcx/1bit.pcx")
PY
b=$base/base.png
a=$base/rgba.png

$IM $b -strip -colors 2 -type Palette BMP3:seeds/bmp/1bit.bmp
$IM $b -strip -colors 16 -type Palette -compress None BMP3:seeds/bmp/4bit.bmp
$IM $b -strip -colors 64 -type Palette -compress None BMP3:seeds/bmp/8bit.bmp
$IM $b -strip -colors 64 -type Palette -compress RLE BMP3:seeds/bmp/8bit-rle8.bmp
$IM $b -strip -type TrueColor BMP3:seeds/bmp/24bit.bmp
$IM $b -strip -type TrueColor BMP:seeds/bmp/24bit-v5-header.bmp
$IM $a -strip BMP:seeds/bmp/32bit-v5-bitfields.bmp
$IM $b -strip BMP2:seeds/bmp/24bit-os2-header.bmp
$PY - <<'PY'
# BMP layouts no writer here makes, byte by byte: 16-bit bit fields with a
# 256-entry table before the pixels, plain 16-bit, 10-10-10-2, 2-bit indexes
# and RLE4 after a gap, all 12 x 8.
import struct
W, H = 12, 8

def bmp(name, header, bpp, compression, masks, table, gap, pixels):
    info = struct.pack("<IiiHHIIiiII", header, W, H, 1, bpp, compression, 0, 2835, 2835, table, 0)
    if header > 40:
        info += b"".join(struct.pack("<I", m) for m in masks)
    info = info.ljust(header, b"\0")
    if header == 40 and compression == 3:
        info += b"".join(struct.pack("<I", m) for m in masks[:3])
    colours = b"".join(bytes(((j * 37) & 255, (j * 91) & 255, (j * 13 + 7) & 255, 0)) for j in range(table))
    offset = 14 + len(info) + len(colours) + gap
    body = info + colours + b"\xa5" * gap + pixels
    open("seeds/bmp/" + name, "wb").write(struct.pack("<2sIHHI", b"BM", 14 + len(body), 0, 0, offset) + body)

def rows(bpp, value):
    out = b""
    for y in range(H):
        if bpp < 8:
            bits = "".join(format(value(x, y), "0%db" % bpp) for x in range(W))
            row = int(bits, 2).to_bytes(len(bits) // 8, "big")
        else:
            row = b"".join(value(x, y).to_bytes(bpp // 8, "little") for x in range(W))
        out += row.ljust((W * bpp + 31) // 32 * 4, b"\0")
    return out

bmp("16bit-565-bitfields-after-table.bmp", 40, 16, 3, [0xf800, 0x7e0, 0x1f], 256, 0,
    rows(16, lambda x, y: (x * 5461 + y * 1237) & 0xffff))
bmp("16bit-plain-555.bmp", 40, 16, 0, [], 0, 0, rows(16, lambda x, y: (x * 2731 + y * 977) & 0x7fff))
bmp("32bit-10-10-10-2-v5.bmp", 124, 32, 3, [0x3ff00000, 0xffc00, 0x3ff, 0xc0000000], 0, 0,
    rows(32, lambda x, y: (x * 0x1234567 + y * 0x9abcdef) & 0xffffffff))
bmp("2bit.bmp", 40, 2, 0, [], 4, 0, rows(2, lambda x, y: (x + y * 3) % 4))
rle4 = b"".join(bytes((W, (y % 16) << 4 | (y * 3) % 16, 0, 0 if y < H - 1 else 1)) for y in range(H))
bmp("4bit-rle4-after-gap.bmp", 40, 4, 2, [], 16, 3, rle4)
PY

$IM $b -strip -colors 64 -type Palette seeds/pcx/8bit-palette.pcx
$IM $b -strip -type TrueColor seeds/pcx/24bit.pcx

gm convert $b -type TrueColor -compress None seeds/tga/24bit.tga
$IM $b -strip -type TrueColor -compress RLE seeds/tga/24bit-rle.tga
gm convert $b -colors 64 -type Palette -compress None seeds/tga/8bit-palette.tga
$IM $a -strip -compress None seeds/tga/32bit-alpha.tga

$IM $b -strip PNG24:seeds/png/rgb.png
$IM $b -strip -colors 64 PNG8:seeds/png/palette.png
$IM $b -strip -colorspace Gray PNG:seeds/png/gray.png
$IM $a -strip PNG32:seeds/png/rgba.png
$IM $b -strip -interlace PNG PNG24:seeds/png/rgb-interlaced.png

$IM $b -strip -quality 85 seeds/jpg/baseline.jpg
$IM $b -strip -quality 85 -interlace Plane seeds/jpg/progressive.jpg
$IM $b -strip -colorspace Gray -quality 85 seeds/jpg/gray.jpg
# libjpeg-turbo's own coding modes, and PngSuite's 16-bit, low-bit grey,
# transparency and small interlaced files
$IM $b -strip PPM:$base/base.ppm
cjpeg -arithmetic -outfile seeds/jpg/arithmetic.jpg $base/base.ppm
cjpeg -sample 4x1 -restart 1 -outfile seeds/jpg/sampling411-restart.jpg $base/base.ppm
cjpeg -progressive -sample 2x2 -restart 1 -outfile seeds/jpg/progressive-restart.jpg $base/base.ppm
for f in primary/basn0g01 primary/tbbn3p08 primary/s09i3p02 16bit/basi0g16 16bit/basi6a16; do
    cp ../tests/pngsuite/$f.png seeds/png/pngsuite-${f#*/}.png
done

$PY make_lbm.py seeds/lbm
