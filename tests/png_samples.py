#!/usr/bin/python3
"""The samples a PNG file stores, as 24-bit BMPs: the tests' own reading.

  png_samples.py OUTDIR FILE...
      Writes OUTDIR/NAME.bmp for each FILE (NAME its file name without the
      extension).  Each channel of v in a depth of b bits becomes
      round(v * 255 / (2^b - 1)); palette entries are taken as stored;
      alpha and every ancillary chunk are ignored.  Exits non-zero on a file
      it cannot read.

A small decoder of its own (zlib, the five filters, Adam7), independent of
the program and of the libraries under test.
"""
import os
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
         (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at = 8
    while at + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + n]
        at += 12 + n


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, at, w, h, bpp, row_bytes):
    """The h rows of row_bytes each starting at raw[at]; returns them and
    the offset past them."""
    rows, prev = [], bytearray(row_bytes)
    for _ in range(h):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + row_bytes])
        at += 1 + row_bytes
        for i in range(row_bytes):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]) & 255
        rows.append(line)
        prev = line
    return rows, at


def samples(line, depth, count):
    if depth == 8:
        return list(line[:count])
    if depth == 16:
        return [line[2 * i] << 8 | line[2 * i + 1] for i in range(count)]
    per, mask = 8 // depth, (1 << depth) - 1
    return [line[i // per] >> (8 - depth * (i % per + 1)) & mask for i in range(count)]


def decode(path):
    with open(path, "rb") as f:
        data = f.read()
    idat, palette = b"", []
    for kind, body in chunks(data):
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body) - 2, 3)]
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    n = CHANNELS[colour]
    bpp = max(1, n * depth // 8)
    top = (1 << depth) - 1
    pixels = [[None] * w for _ in range(h)]
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    at = 0
    for x0, y0, dx, dy in passes:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw <= 0 or ph <= 0:
            continue
        rows, at = unfilter(raw, at, pw, ph, bpp, (pw * n * depth + 7) // 8)
        for j, line in enumerate(rows):
            s = samples(line, depth, pw * n)
            for i in range(pw):
                px = s[i * n:(i + 1) * n]
                if colour == 3:
                    rgb = palette[px[0]]
                else:
                    rgb = [(v * 255 + top // 2) // top for v in px[:3 if n >= 3 else 1]]
                    rgb = rgb * 3 if len(rgb) == 1 else rgb
                pixels[y0 + j * dy][x0 + i * dx] = tuple(rgb)
    return w, h, pixels


def write_bmp(path, w, h, pixels):
    stride = (3 * w + 3) & ~3
    body = bytearray()
    for row in reversed(pixels):
        for r, g, b in row:
            body += bytes((b, g, r))
        body += bytes(stride - 3 * w)
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + len(body), 0, 0, 54, 40,
                         w, h, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + body)


if __name__ == "__main__":
    out = sys.argv[1]
    for path in sys.argv[2:]:
        name = os.path.splitext(os.path.basename(path))[0]
        write_bmp(os.path.join(out, name + ".bmp"), *decode(path))
