/*
 * TGA: the size in the header; the pixel data, stored or in run-length
 * packets, must hold every pixel.  The library reads colour-mapped images
 * of 8-bit indexes with a map of up to 256 entries from index 0, grey
 * images of 8 bits and true colour of 15, 16, 24 and 32 bits, rows top or
 * bottom first.  Any other file of those kinds is rewritten as the same
 * pixels in the form it reads exactly:
 *   - rows stored right to left are turned back;
 *   - a colour map that starts at an index other than 0 is moved to its
 *     place (indexes before its start stay black, as those past its end),
 *     and entries past index 255, which no 8-bit index reaches, are left out;
 *   - 15- and 16-bit colour-map entries and pixels become 24-bit ones, each
 *     5-bit channel v rounded to v * 255 / 31 (the library scales map
 *     entries to 6 bits and pixels by repeating bits);
 *   - run-length packets that run on from one row into the next, which the
 *     library carries past the row's end, are unpacked;
 *   - a colour map in a file that is not colour-mapped, which the library
 *     refuses, is left out.
 * Interleaved rows (descriptor bits 6 and 7) are refused.
 */
#include "formats.hpp"

#include <algorithm>
#include <vector>

/* A TGA header's fields and where the colour map and the pixels lie. */
struct TgaInfo {
    uint32_t map_type, type, map_start, map_length, map_bits, bpp, descriptor;
    long long w, h;
    size_t map_at, data_at, pixel_bytes;
};

static bool colour_mapped(const TgaInfo &t) { return (t.type & 7) == 1; }
static bool packed(const TgaInfo &t) { return (t.type & 8) != 0; }
static bool five_bit(uint32_t bits) { return bits == 15 || bits == 16; }
static bool right_to_left(const TgaInfo &t) { return (t.descriptor & 0x10) != 0; }

static void tga_info(const Bytes &b, TgaInfo &t)
{
    t.map_type = b[1];
    t.type = b[2];
    t.map_start = le16(b, 3);
    t.map_length = le16(b, 5);
    t.map_bits = b[7];
    t.w = le16(b, 12);
    t.h = le16(b, 14);
    t.bpp = b[16];
    t.descriptor = b[17];
    t.map_at = 18 + b[0];
    t.data_at = t.map_at + (t.map_type ? (size_t)t.map_length * ((t.map_bits + 7) / 8) : 0);
    t.pixel_bytes = (t.bpp + 7) / 8;
}

/* Image types, depths and colour maps that go together. */
static bool tga_encoding_known(const TgaInfo &t)
{
    bool map_bits_known = five_bit(t.map_bits) || t.map_bits == 24 || t.map_bits == 32;
    if (t.map_type > 1 || (t.descriptor & 0xc0))
        return false;
    switch (t.type) {
    case 1:
    case 9:
        return t.map_type == 1 && t.map_length > 0 && map_bits_known && t.bpp == 8;
    case 2:
    case 10:
        return five_bit(t.bpp) || t.bpp == 24 || t.bpp == 32;
    case 3:
    case 11:
        return t.bpp == 8;
    }
    return false;
}

/* Do the run-length packets from the start of the pixels hold every pixel?
 * Each packet's first byte counts (low 7 bits, plus one) the pixels of a
 * run of one stored pixel (high bit set) or of as many stored pixels.
 * Sets *crossing when a packet runs on past the end of a row. */
static bool tga_packets_hold(const Bytes &b, const TgaInfo &t, bool *crossing)
{
    uint64_t total = (uint64_t)t.w * t.h, done = 0;
    size_t at = t.data_at;
    while (done < total) {
        if (at >= b.size())
            return false;
        uint32_t head = b[at++], count = (head & 0x7f) + 1;
        uint64_t bytes = head & 0x80 ? t.pixel_bytes : count * t.pixel_bytes;
        if (b.size() - at < bytes)
            return false;
        if (done % t.w + count > (uint64_t)t.w)
            *crossing = true;
        at += bytes;
        done += count;
    }
    return true;
}

/* Where the next stored pixel comes from in packed data. */
struct Packets {
    size_t at;        /* the next byte of the data */
    uint32_t left;    /* pixels left in the current packet */
    bool run;         /* the current packet repeats one pixel */
    size_t value_at;  /* the repeated pixel */
};

/* The next row of stored pixels, from packets that may run on from one row
 * into the next, or as stored.  tga_packets_hold has checked the data. */
static void next_row(const Bytes &b, const TgaInfo &t, Packets &k, uint8_t *row)
{
    size_t ps = t.pixel_bytes;
    if (!packed(t)) {
        memcpy(row, b.p + k.at, t.w * ps);
        k.at += t.w * ps;
        return;
    }
    for (long long x = 0; x < t.w; x++, row += ps) {
        if (k.left == 0) {
            uint32_t head = b[k.at++];
            k.left = (head & 0x7f) + 1;
            k.run = head & 0x80;
            k.value_at = k.at;
            if (k.run)
                k.at += ps;
        }
        if (k.run) {
            memcpy(row, b.p + k.value_at, ps);
        } else {
            memcpy(row, b.p + k.at, ps);
            k.at += ps;
        }
        k.left--;
    }
}

/* A 5-bit channel at 8 bits: v * 255 / 31, rounded. */
static uint8_t level5(uint32_t v) { return (uint8_t)((v * 255 + 15) / 31); }

/* One stored colour (a map entry or a true-colour pixel) of `bits` bits as
 * blue, green, red; alpha and attribute bits are dropped. */
static void to_bgr(const uint8_t *p, uint32_t bits, uint8_t *q)
{
    if (five_bit(bits)) {
        uint32_t v = p[0] | p[1] << 8;
        q[0] = level5(v & 31);
        q[1] = level5(v >> 5 & 31);
        q[2] = level5(v >> 10 & 31);
    } else {
        memcpy(q, p, 3);
    }
}

static void put_le16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

/* The uncompressed file with the same pixels that the library reads
 * exactly: no image ID, a 24-bit colour map from index 0 for colour-mapped
 * images and none for the others, 24-bit pixels for 15- and 16-bit ones,
 * rows left to right in the stored order of rows. */
static void rewrite_tga(Bytes &b, const TgaInfo &t)
{
    bool mapped = colour_mapped(t);
    uint32_t bpp = five_bit(t.bpp) ? 24 : t.bpp;
    size_t out_ps = bpp / 8, entries = 0;
    if (mapped)
        entries = std::min<size_t>(256, (size_t)t.map_start + t.map_length);
    size_t start = 18 + 3 * entries, out_row = t.w * out_ps;
    std::vector<uint8_t> n(start + out_row * t.h, 0);

    n[1] = mapped;
    n[2] = mapped ? 1 : t.type & 7;
    put_le16(n, 5, (uint32_t)entries);
    n[7] = mapped ? 24 : 0;
    put_le16(n, 12, (uint32_t)t.w);
    put_le16(n, 14, (uint32_t)t.h);
    n[16] = (uint8_t)bpp;
    n[17] = (uint8_t)(t.descriptor & (bpp == 32 ? 0x2f : 0x20));  /* top first; alpha bits */

    size_t map_entry = (t.map_bits + 7) / 8;
    for (size_t i = t.map_start; i < entries; i++)
        to_bgr(b.p + t.map_at + (i - t.map_start) * map_entry, t.map_bits, &n[18 + 3 * i]);

    std::vector<uint8_t> row(t.w * t.pixel_bytes);
    Packets k = {t.data_at, 0, false, 0};
    for (long long y = 0; y < t.h; y++) {
        next_row(b, t, k, row.data());
        uint8_t *q = &n[start + y * out_row];
        for (long long x = 0; x < t.w; x++, q += out_ps) {
            const uint8_t *p = &row[(right_to_left(t) ? t.w - 1 - x : x) * t.pixel_bytes];
            if (five_bit(t.bpp))
                to_bgr(p, t.bpp, q);
            else
                memcpy(q, p, out_ps);
        }
    }
    b.adopt(n);
}

bool check_tga(Bytes &b, Declared &d)
{
    if (b.size() < 18)
        return false;
    TgaInfo t;
    tga_info(b, t);
    d.w = t.w;
    d.h = t.h;
    if (!fits_library(d.w, d.h) || !tga_encoding_known(t))
        return false;
    bool crossing = false;
    if (packed(t) ? !tga_packets_hold(b, t, &crossing)
                  : !data_fits(b, t.data_at, (uint64_t)t.w * t.h * t.pixel_bytes))
        return false;
    bool map_as_read = colour_mapped(t) ? t.map_start == 0 && t.map_length <= 256 &&
                                              !five_bit(t.map_bits)
                                        : t.map_type == 0;
    if (crossing || right_to_left(t) || five_bit(t.bpp) || !map_as_read)
        rewrite_tga(b, t);
    return true;
}

int tga_palette(const Bytes &b, Colour *out)
{
    if (b[2] == 3 || b[2] == 11)
        return grey_ramp(out);
    if (b[1] == 1 && (b[7] == 24 || b[7] == 32))
        return bgr_entries(b, 18 + b[0], le16(b, 5), b[7] / 8, out);
    return 0;
}
