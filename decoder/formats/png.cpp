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

