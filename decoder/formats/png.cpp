/*
 * PNG: the signature and the size in the header chunk.
 */
#include "formats.hpp"

bool check_png(Bytes &b, Declared &d)
{
    if (!has_bytes(b, 0, "\x89PNG\r\n\x1a\n") || !has_bytes(b, 12, "IHDR"))
        return false;
    d.w = be32(b, 16);
    d.h = be32(b, 20);
    return fits_library(d.w, d.h);
}


/* The PLTE chunk's entries. */
int png_palette(const Bytes &b, Colour *out)
{
    for (size_t at = 8; at + 8 <= b.size();) {
        uint32_t len = be32(b, at);
        if (has_bytes(b, at + 4, "PLTE"))
            return rgb_entries(b, at + 8, len / 3, out);
        at += 12 + (uint64_t)len;
    }
    return 0;
}
