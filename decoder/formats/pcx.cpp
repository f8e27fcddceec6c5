/*
 * PCX: the size in the header; uncompressed data must be in the file.
 */
#include "formats.hpp"

bool check_pcx(Bytes &b, Declared &d)
{
    if (b.size() < 128 || b[0] != 0x0a)
        return false;
    d.w = (long long)le16(b, 8) - le16(b, 4) + 1;
    d.h = (long long)le16(b, 10) - le16(b, 6) + 1;
    if (!fits_library(d.w, d.h))
        return false;
    if (b[2] == 0)  /* uncompressed */
        return data_fits(b, 128, (uint64_t)le16(b, 66) * b[65] * d.h);
    return true;
}

/* 256 entries at the end after a marker byte, else 16 in the header. */
int pcx_palette(const Bytes &b, Colour *out)
{
    if (b.size() >= 128 + 769 && b[b.size() - 769] == 0x0c)
        return rgb_entries(b, b.size() - 768, 256, out);
    return rgb_entries(b, 16, 16, out);
}
