/*
 * BMP: header checks, and the rewriting of the files the library would
 * not read exactly into the form it does.
 */
#include "formats.hpp"

#include <vector>

/* The library reads BMP info headers of 12 and 40 bytes, rows bottom-up,
 * 1, 4, 8, 24 and 32 bits per pixel, and the pixels right after the colour
 * table, wherever the header says they begin.  Any other file is presented
 * as the 40-byte, bottom-up file with the same pixels, taken from where the
 * header says they begin: 2-bit indexes widened to 4 bits, and 16-bit and
 * bit-field pixels turned into 24-bit ones by one rule, each channel
 * rounded to 8 bits (the library's own 16-bit reading is a level or two
 * off, and cuts wider channels). */

enum { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

/* A BMP's header fields and where its parts lie. */
struct BmpInfo {
    uint32_t header, offset, bpp, compression;
    long long w, h, rows;                   /* h < 0: rows stored top first */
    size_t table_at, entry_bytes, entries;  /* the colour table */
    uint32_t masks[3];                      /* red, green, blue */
};

static bool has_bit_fields(const BmpInfo &i)
{
    return i.compression == BI_BITFIELDS || i.compression == BI_ALPHABITFIELDS;
}

static bool run_length(const BmpInfo &i)
{
    return i.compression == BI_RLE8 || i.compression == BI_RLE4;
}

/* Bytes in a stored row: rows are padded to 4 bytes. */
static uint64_t bmp_row_bytes(long long w, uint32_t bpp)
{
    return ((uint64_t)w * bpp + 31) / 32 * 4;
}

/* The header's fields; false when the header is not one this program reads. */
static bool bmp_info(const Bytes &b, BmpInfo &i)
{
    if (b.size() < 26 || !has_bytes(b, 0, "BM"))
        return false;
    i.offset = le32(b, 10);
    i.header = le32(b, 14);
    i.compression = BI_RGB;
    if (i.header == 12) {
        i.w = le16(b, 18);
        i.h = le16(b, 20);
        i.bpp = le16(b, 24);
    } else if (i.header >= 40 && b.size() >= 14 + 40) {
        i.w = (int32_t)le32(b, 18);
        i.h = (int32_t)le32(b, 22);
        i.bpp = le16(b, 28);
        i.compression = le32(b, 30);
    } else {
        return false;
    }
    i.rows = i.h < 0 ? -i.h : i.h;

    /* Bit-field masks follow a 40-byte header (with an alpha mask when the
     * compression says so) and are inside the longer ones.  The 64-byte
     * header of the other family has none: there 3 means Huffman coding. */
    i.table_at = 14 + i.header;
    i.entry_bytes = i.header == 12 ? 3 : 4;
    i.masks[0] = i.masks[1] = i.masks[2] = 0;
    if (has_bit_fields(i)) {
        if (i.header == 40)
            i.table_at += i.compression == BI_ALPHABITFIELDS ? 16 : 12;
        else if (i.header < 52 || i.header == 64)
            return false;
        if (b.size() < 54 + 12)
            return false;
        for (int k = 0; k < 3; k++)
            i.masks[k] = le32(b, 54 + 4 * k);
    } else if (i.bpp == 16) {  /* plain 16-bit pixels are 5-5-5 */
        i.masks[0] = 0x7c00;
        i.masks[1] = 0x03e0;
        i.masks[2] = 0x001f;
    }

    /* Palette images: the entries the header counts (all when it says 0),
     * as many as there is room for before the pixels. */
    i.entries = 0;
    if (i.bpp <= 8) {
        uint64_t n = i.header == 12 ? 0 : le32(b, 46), all = 1ull << i.bpp;
        if (n == 0 || n > all)
            n = all;
        uint64_t room = i.offset > i.table_at ? (i.offset - i.table_at) / i.entry_bytes : 0;
        i.entries = (size_t)std::min(n, room);
    }
    return true;
}

/* A mask is one run of bits inside the pixel. */
static bool mask_usable(uint32_t mask, uint32_t bpp)
{
    uint32_t run = mask ? mask >> __builtin_ctz(mask) : 0;
    return (run & (run + 1)) == 0 && (bpp == 32 || mask >> bpp == 0);
}

/* Depths and compressions that go together, and masks that can be read. */
static bool bmp_encoding_known(const BmpInfo &i)
{
    switch (i.compression) {
    case BI_RGB:
        return i.bpp == 1 || i.bpp == 2 || i.bpp == 4 || i.bpp == 8 || i.bpp == 16 ||
               i.bpp == 24 || i.bpp == 32;
    case BI_RLE8:
        return i.bpp == 8;
    case BI_RLE4:
        return i.bpp == 4;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        return (i.bpp == 16 || i.bpp == 32) && mask_usable(i.masks[0], i.bpp) &&
               mask_usable(i.masks[1], i.bpp) && mask_usable(i.masks[2], i.bpp);
    }
    return false;
}

static bool bmp_declared(const Bytes &b, Declared &d)
{
    BmpInfo i;
    if (!bmp_info(b, i))
        return false;
    d.w = i.w;
    d.h = i.h;
    if (!fits_library(i.w, i.rows) || !bmp_encoding_known(i))
        return false;
    if (i.offset < i.table_at)  /* pixels inside the header or the masks */
        return false;
    if (run_length(i))
        return i.offset < b.size();
    /* Writers may leave out the last row's padding. */
    uint64_t last = ((uint64_t)i.w * i.bpp + 7) / 8;
    return data_fits(b, i.offset, bmp_row_bytes(i.w, i.bpp) * (i.rows - 1) + last);
}

/* Give an uncompressed BMP whose last row lacks its padding the missing
 * bytes, so the decoder never reads past the end.  Only for a file the
 * library reads as it is: a rewritten file gets whole rows anyway. */
static void pad_bmp(Bytes &b, const BmpInfo &i)
{
    if (run_length(i))
        return;
    uint64_t end = i.offset + bmp_row_bytes(i.w, i.bpp) * i.rows;
    if (b.size() < end) {
        std::vector<uint8_t> v(b.p, b.p + b.size());
        v.resize(end, 0);
        b.adopt(v);
    }
}

struct BitField {
    uint32_t mask;
    int shift, bits;
};

static BitField bit_field(uint32_t mask)
{
    BitField f = {mask, 0, 0};
    if (mask) {
        f.shift = __builtin_ctz(mask);
        f.bits = __builtin_popcount(mask);
    }
    return f;
}

/* The 8-bit level of value v of a field of `bits` bits: v * 255 / max,
 * rounded to the nearest level (max is odd, so there is no tie). */
static uint8_t level(uint64_t v, int bits)
{
    if (bits == 0)
        return 0;
    uint64_t max = (1ull << bits) - 1;
    return (uint8_t)((v * 255 + max / 2) / max);
}

/* A channel and, for fields of up to 16 bits, the level of each value. */
struct Channel {
    BitField f;
    std::vector<uint8_t> levels;
};

static Channel channel_of(uint32_t mask)
{
    Channel c = {bit_field(mask), {}};
    if (c.f.bits <= 16) {
        c.levels.resize((size_t)1 << c.f.bits);
        for (size_t v = 0; v < c.levels.size(); v++)
            c.levels[v] = level(v, c.f.bits);
    }
    return c;
}

static uint8_t channel(uint32_t pixel, const Channel &c)
{
    uint32_t v = (pixel & c.f.mask) >> c.f.shift;
    return c.levels.empty() ? level(v, c.f.bits) : c.levels[v];
}

static void put_le16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

static void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put_le16(b, at, v & 0xffff);
    put_le16(b, at + 2, v >> 16);
}

/* One row of 16- or 32-bit bit-field pixels as 24-bit pixels: blue,
 * green, red.  Other bits (alpha, unused) are dropped. */
static void bit_fields_to_24(const uint8_t *p, long long w, uint32_t bpp, const Channel *rgb,
                             uint8_t *q)
{
    for (long long x = 0; x < w; x++, q += 3) {
        uint32_t v = bpp == 16 ? p[2 * x] | p[2 * x + 1] << 8
                               : p[4 * x] | p[4 * x + 1] << 8 | p[4 * x + 2] << 16 |
                                     (uint32_t)p[4 * x + 3] << 24;
        q[0] = channel(v, rgb[2]);
        q[1] = channel(v, rgb[1]);
        q[2] = channel(v, rgb[0]);
    }
}

/* One row of 2-bit indexes as 4-bit ones. */
static void two_bits_to_four(const uint8_t *p, long long w, uint8_t *q)
{
    for (long long x = 0; x < w; x++) {
        uint8_t index = p[x / 4] >> (6 - 2 * (x % 4)) & 3;
        q[x / 2] |= x % 2 ? index : index << 4;
    }
}

/* Walk an RLE8 or RLE4 stream, keeping only what lies inside the image.
 * Some writers end each row of an odd width with one pixel too many, from
 * the padding, which the library would carry into the next row; a move
 * right past the width makes it start a row of its own; a move down past
 * the last row makes it write outside the image.  So pixels past the width
 * are dropped, a move right stops at the width (the row's later pixels are
 * past it), and a move down past the last row ends the image.  With out,
 * the kept stream is appended to it.  Returns whether anything was dropped;
 * *stop is where the walk ended. */
static bool rle_walk(const Bytes &b, bool four_bit, std::vector<uint8_t> *out, size_t *stop)
{
    long long w = (int32_t)le32(b, 18), rows = (int32_t)le32(b, 22);
    bool clipped = false;
    long long x = 0, y = 0;  /* y counts rows from the bottom */
    size_t at = le32(b, 10);
    auto emit = [&](std::initializer_list<uint8_t> bytes) {
        if (out)
            out->insert(out->end(), bytes);
    };
    while (at + 2 <= b.size()) {
        uint32_t count = b[at], value = b[at + 1];
        if (count > 0) {  /* a run of one index, or two alternating (RLE4) */
            long long keep = std::max(0LL, std::min<long long>(count, w - x));
            if (keep > 0)
                emit({(uint8_t)keep, (uint8_t)value});
            clipped |= keep != count;
            x += count;
            at += 2;
        } else if (value == 0 || value == 1) {  /* end of the row, of the image */
            emit({0, (uint8_t)value});
            x = 0;
            y++;
            at += 2;
            if (value == 1 || y >= rows)  /* the decoder reads no further */
                break;
        } else if (value == 2) {  /* move right and down */
            if (at + 4 > b.size())
                break;
            uint32_t dx = b[at + 2], dy = b[at + 3];
            if (y + dy >= rows) {
                emit({0, 1});
                clipped = true;
                at += 4;
                break;
            }
            long long kept_dx = std::min(x + dx, w) - std::min(x, w);
            emit({0, 2, (uint8_t)kept_dx, (uint8_t)dy});
            clipped |= kept_dx != dx;
            x += dx;
            y += dy;
            at += 4;
        } else {  /* indexes as they are, padded to an even count of bytes */
            size_t n = value, bytes = four_bit ? (n + 1) / 2 : n, pad = bytes & 1;
            if (at + 2 + bytes + pad > b.size())
                break;
            long long keep = std::max(0LL, std::min<long long>((long long)n, w - x));
            const uint8_t *p = b.p + at + 2;
            if (keep >= 3) {
                size_t kept = four_bit ? ((size_t)keep + 1) / 2 : (size_t)keep;
                emit({0, (uint8_t)keep});
                if (out) {
                    out->insert(out->end(), p, p + kept);
                    if (kept & 1)
                        out->push_back(0);
                }
            } else if (four_bit) {  /* a run alternating the first two */
                if (keep > 0)
                    emit({(uint8_t)keep, p[0]});
            } else {
                for (long long i = 0; i < keep; i++)
                    emit({1, p[i]});
            }
            clipped |= keep != (long long)n;
            x += (long long)n;
            at += 2 + bytes + pad;
        }
    }
    *stop = at;
    return clipped;
}

/* Rewrite the RLE8 or RLE4 stream without what lies outside the image,
 * when there is any: a first walk looks, a second copies. */
static void clip_rle_rows(Bytes &b, bool four_bit)
{
    size_t stop;
    if (!rle_walk(b, four_bit, nullptr, &stop))
        return;
    uint32_t offset = le32(b, 10);
    std::vector<uint8_t> out(b.p, b.p + offset);
    rle_walk(b, four_bit, &out, &stop);
    out.insert(out.end(), b.p + stop, b.p + b.size());  /* whatever follows, as it is */
    put_le32(out, 2, (uint32_t)out.size());
    put_le32(out, 34, (uint32_t)(out.size() - offset));
    b.adopt(out);
}

/* Whether the library reads the file as it is: a header it knows, rows
 * bottom-up, a depth it reads exactly, and the pixels right after the
 * colour table, where it starts reading them. */
static bool library_reads_as_is(const BmpInfo &i)
{
    bool depth = i.bpp != 2 && i.bpp != 16 && !has_bit_fields(i);
    return (i.header == 40 || i.header == 12) && i.h > 0 && depth &&
           i.offset == i.table_at + i.entry_bytes * i.entries;
}

/* The 40-byte, bottom-up file with the same colour table and pixels, the
 * pixels taken from the header's offset; 2-bit indexes become 4-bit ones,
 * 16-bit and bit-field pixels 24-bit ones. */
static void rewrite_bmp(Bytes &b, const BmpInfo &i)
{
    bool fields = i.bpp == 16 || has_bit_fields(i), rle = run_length(i);
    uint32_t bpp = i.bpp == 2 ? 4 : fields ? 24 : i.bpp;
    uint64_t in_row = bmp_row_bytes(i.w, i.bpp), out_row = bmp_row_bytes(i.w, bpp);
    size_t start = 14 + 40 + 4 * i.entries;
    size_t pixel_bytes = rle ? b.size() - i.offset : out_row * i.rows;
    std::vector<uint8_t> n(start + pixel_bytes, 0);

    n[0] = 'B';
    n[1] = 'M';
    put_le32(n, 2, (uint32_t)n.size());
    put_le32(n, 10, (uint32_t)start);
    put_le32(n, 14, 40);
    put_le32(n, 18, (uint32_t)i.w);
    put_le32(n, 22, (uint32_t)i.rows);
    put_le16(n, 26, 1);
    put_le16(n, 28, bpp);
    put_le32(n, 30, rle ? i.compression : (uint32_t)BI_RGB);
    put_le32(n, 34, (uint32_t)pixel_bytes);
    put_le32(n, 46, (uint32_t)i.entries);
    for (size_t k = 0; k < i.entries; k++)  /* blue, green, red, spare */
        memcpy(&n[54 + 4 * k], b.p + i.table_at + i.entry_bytes * k, 3);

    if (rle) {  /* run-length data always runs bottom-up */
        memcpy(&n[start], b.p + i.offset, pixel_bytes);
    } else {  /* every row's pixels are there; the last row may lack its padding */
        Channel rgb[3] = {channel_of(i.masks[0]), channel_of(i.masks[1]), channel_of(i.masks[2])};
        for (long long y = 0; y < i.rows; y++) {
            size_t at = i.offset + (i.h < 0 ? i.rows - 1 - y : y) * in_row;
            const uint8_t *p = b.p + at;
            uint8_t *q = &n[start + y * out_row];
            if (fields)
                bit_fields_to_24(p, i.w, i.bpp, rgb, q);
            else if (i.bpp == 2)
                two_bits_to_four(p, i.w, q);
            else
                memcpy(q, p, std::min<uint64_t>(in_row, b.size() - at));
        }
    }
    b.adopt(n);
}

static bool normalise_bmp(Bytes &b)
{
    BmpInfo i;
    if (!bmp_info(b, i))
        return false;
    if (i.h < 0 && run_length(i))  /* run-length data always runs bottom-up */
        return false;
    if (library_reads_as_is(i))
        pad_bmp(b, i);
    else
        rewrite_bmp(b, i);
    if (run_length(i))
        clip_rle_rows(b, i.compression == BI_RLE4);
    return true;
}

bool check_bmp(Bytes &b, Declared &d)
{
    if (!bmp_declared(b, d))
        return false;
    return normalise_bmp(b);
}

/* A normalised file: the colour table follows the header, four bytes an
 * entry (three in the 12-byte header's files). */
int bmp_palette(const Bytes &b, Colour *out)
{
    uint32_t header = le32(b, 14);
    if (header == 12)
        return bgr_entries(b, 26, (le32(b, 10) - 26) / 3, 3, out);
    size_t at = 14 + header + (le32(b, 30) == 3 ? 12 : 0);
    return bgr_entries(b, at, (le32(b, 10) - at) / 4, 4, out);
}
