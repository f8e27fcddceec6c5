/*
 * TGA: the size in the header; uncompressed data must be in the file.
 */
#include "formats.hpp"

bool check_tga(Bytes &b, Declared &d)
{
    if (b.size() < 18)
        return false;
    uint32_t type = b[2], bpp = b[16];
    d.w = le16(b, 12);
    d.h = le16(b, 14);
    if (!fits_library(d.w, d.h))
        return false;
    uint64_t offset = 18 + b[0] + (b[1] ? (uint64_t)le16(b, 5) * ((b[7] + 7) / 8) : 0);
    if (type == 1 || type == 2 || type == 3)
        return data_fits(b, offset, (uint64_t)d.w * d.h * ((bpp + 7) / 8));
    if (type == 9 || type == 10 || type == 11)
        return offset <= b.size();
    return false;
}


int tga_palette(const Bytes &b, Colour *out)
{
    if (b[2] == 3 || b[2] == 11)
        return grey_ramp(out);
    if (b[1] == 1 && (b[7] == 24 || b[7] == 32))
        return bgr_entries(b, 18 + b[0], le16(b, 5), b[7] / 8, out);
    return 0;
}
