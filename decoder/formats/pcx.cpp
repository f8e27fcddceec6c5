/*
 * PCX: the size in the header; rows that cover the width; data that holds
 * every row.  The library reads 8-bit planes, one to a row (indexes into a
 * 256-colour palette after the data) or three (red, green, blue), always
 * as run-length data, and takes the first palette marker it meets after
 * the rows.  So stored (uncompressed) rows are packed into runs, and an
 * index image is cut to its rows and its palette: the palette the file
 * ends with, or else one right after the rows, is put right after them and
 * whatever else follows is left out.  An index image without such a
 * palette is refused, as are other depths, which the library does not read.
 */
#include "formats.hpp"

#include <vector>

/* A PCX header's fields. */
struct PcxInfo {
    long long w, h;
    uint32_t encoding, bits, planes;
    uint64_t row;  /* bytes of a row: every plane's line */
};

static void pcx_info(const Bytes &b, PcxInfo &p)
{
    p.w = (long long)le16(b, 8) - le16(b, 4) + 1;
    p.h = (long long)le16(b, 10) - le16(b, 6) + 1;
    p.encoding = b[2];
    p.bits = b[3];
    p.planes = b[65];
    p.row = (uint64_t)le16(b, 66) * p.planes;
}

/* Where the run-length data of every row ends, or 0 when the file ends
 * first.  A byte with its two high bits set counts (its low 6 bits) the
 * repeats of the byte after it; any other byte stands for itself. */
static size_t pcx_rows_end(const Bytes &b, const PcxInfo &p)
{
    size_t at = 128;
    for (long long y = 0; y < p.h; y++)
        for (uint64_t x = 0; x < p.row;) {
            if (at >= b.size())
                return 0;
            uint8_t c = b[at++];
            if ((c & 0xc0) == 0xc0) {
                if (at >= b.size())
                    return 0;
                at++;
                x += c & 0x3f;
            } else {
                x++;
            }
        }
    return at;
}

/* Where the 256-colour palette of an index image lies, its marker byte
 * first: at the end of the file, else right after the rows; 0 for none. */
static size_t pcx_palette_at(const Bytes &b, size_t rows_end)
{
    if (b.size() >= 769 && b.size() - 769 >= rows_end && b[b.size() - 769] == 0x0c)
        return b.size() - 769;
    if (rows_end + 769 <= b.size() && b[rows_end] == 0x0c)
        return rows_end;
    return 0;
}

/* Stored rows packed into runs of up to 63 bytes within a row; a single
 * byte with both high bits set is a run of one. */
static void pack_rows(const Bytes &b, const PcxInfo &p, std::vector<uint8_t> &out)
{
    for (long long y = 0; y < p.h; y++) {
        const uint8_t *r = b.p + 128 + y * p.row;
        for (uint64_t i = 0; i < p.row;) {
            uint8_t v = r[i];
            uint32_t n = 1;
            while (i + n < p.row && n < 63 && r[i + n] == v)
                n++;
            if (n > 1 || v >= 0xc0)
                out.push_back((uint8_t)(0xc0 | n));
            out.push_back(v);
            i += n;
        }
    }
}

/* The file as the library reads it: the header, run-length rows and, for
 * an index image, the palette right after them. */
static bool normalise_pcx(Bytes &b, const PcxInfo &p)
{
    bool stored = p.encoding == 0;
    size_t rows_end = stored ? 128 + p.row * p.h : pcx_rows_end(b, p);
    if (rows_end == 0)
        return false;
    size_t palette = p.planes == 1 ? pcx_palette_at(b, rows_end) : 0;
    if (p.planes == 1 && palette == 0)
        return false;
    if (!stored && p.planes != 1)
        return true;
    if (!stored && palette == rows_end) {  /* only what follows the palette goes */
        b.n = palette + 769;
        return true;
    }

    /* Room for the worst case up front (every stored byte a run of one
     * with its marker), so that packing never holds two buffers at once;
     * pages the runs do not reach are never touched. */
    std::vector<uint8_t> n;
    n.reserve(128 + (stored ? 2 * p.row * p.h : rows_end - 128) + (palette ? 769 : 0));
    n.assign(b.p, b.p + 128);
    if (stored) {
        n[2] = 1;
        pack_rows(b, p, n);
    } else {
        n.insert(n.end(), b.p + 128, b.p + rows_end);
    }
    if (palette)
        n.insert(n.end(), b.p + palette, b.p + palette + 769);
    b.adopt(n);
    return true;
}

bool check_pcx(Bytes &b, Declared &d)
{
    if (b.size() < 128 || b[0] != 0x0a)
        return false;
    PcxInfo p;
    pcx_info(b, p);
    d.w = p.w;
    d.h = p.h;
    if (!fits_library(d.w, d.h))
        return false;
    /* each plane's line must cover the width, or pixels are left unset */
    if (p.bits != 8 || (p.planes != 1 && p.planes != 3) || le16(b, 66) < d.w)
        return false;
    if (p.encoding == 0 && !data_fits(b, 128, p.row * d.h))
        return false;
    return normalise_pcx(b, p);
}

/* 256 entries at the end after a marker byte, else 16 in the header. */
int pcx_palette(const Bytes &b, Colour *out)
{
    if (b.size() >= 128 + 769 && b[b.size() - 769] == 0x0c)
        return rgb_entries(b, b.size() - 768, 256, out);
    return rgb_entries(b, 16, 16, out);
}
