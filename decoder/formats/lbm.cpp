/*
 * IFF ILBM and PBM: the header chunk and a body that holds every row.
 */
#include "formats.hpp"

/* Does the ByteRun1 stream of n bytes at `at` unpack to at least `need`
 * bytes?  Each code byte c is followed by c + 1 literal bytes (c >= 0) or
 * by one byte repeated 1 - c times (c < 0, -128 being no operation). */
static bool byterun1_holds(const Bytes &b, uint64_t at, uint64_t n, uint64_t need)
{
    uint64_t end = at + n, produced = 0;
    while (produced < need) {
        if (at >= end)
            return false;
        int code = (int8_t)b[at++];
        uint64_t data = code >= 0 ? (uint64_t)code + 1 : code != -128;
        if (end - at < data)
            return false;
        at += data;
        produced += code >= 0 ? (uint64_t)code + 1 : code != -128 ? 1 - code : 0;
    }
    return true;
}

/* IFF: a FORM of chunks; the header chunk BMHD gives the size and the
 * BODY chunk must hold every row, stored (compression 0) or packed with
 * ByteRun1 (compression 1). */
bool check_lbm(Bytes &b, Declared &d)
{
    if (!has_bytes(b, 0, "FORM") || !(has_bytes(b, 8, "ILBM") || has_bytes(b, 8, "PBM ")))
        return false;
    bool have_header = false;
    uint32_t planes = 0, masking = 0, compression = 0;
    for (uint64_t at = 12; at + 8 <= b.size();) {
        uint64_t len = be32(b, at + 4);
        if (!data_fits(b, at + 8, len))
            return false;
        if (has_bytes(b, at, "BMHD") && len >= 20) {
            d.w = be16(b, at + 8);
            d.h = be16(b, at + 10);
            planes = b[at + 16];
            masking = b[at + 17];
            compression = b[at + 18];
            have_header = true;
        } else if (has_bytes(b, at, "BODY")) {
            if (!have_header || !fits_library(d.w, d.h))
                return false;
            /* planar rows of whole 16-bit words, or one byte a pixel */
            bool chunky = has_bytes(b, 8, "PBM ");
            uint64_t row = chunky ? (d.w + 1) / 2 * 2
                                  : (d.w + 15) / 16 * 2 * (planes + (masking == 1));
            if (compression == 0)
                return len >= row * d.h;
            return compression == 1 && byterun1_holds(b, at + 8, len, row * d.h);
        }
        at += 8 + len + (len & 1);
    }
    return false;
}

/* The CMAP chunk's entries. */
int lbm_palette(const Bytes &b, Colour *out)
{
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t len = be32(b, at + 4);
        if (has_bytes(b, at, "CMAP"))
            return rgb_entries(b, at + 8, len / 3, out);
        at += 8 + (uint64_t)len + (len & 1);
    }
    return 0;
}
