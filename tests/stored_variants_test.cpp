// TGA, PCX, IFF and run-length BMP files in the stored forms a reader must
// turn back into the stored pixels (rows right to left, colour maps that
// start late, 5-bit colours, runs across rows, uncompressed PCX, mask
// planes, extra-half-brite palettes, ...), built byte by byte here.  The
// colours a reader must give are worked out from the stored values by the
// formats' rules; files that cannot be read exactly are refused.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

void le(Bytes &b, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> 8 * i));
}

void be(Bytes &b, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b.push_back((uint8_t)(v >> 8 * i));
}

// Palette colours whose channels are mostly not exact at 6 bits.
uint32_t colour(int i)
{
    uint32_t r = (i * 73 + 13) & 255, g = (i * 151 + 114) & 255, b = (i * 29 + 201) & 255;
    return r << 16 | g << 8 | b;
}

// A 5-bit channel at 8 bits: v * 255 / 31, rounded.
uint32_t level5(uint32_t v) { return (uint32_t)std::lround(v * 255.0 / 31.0); }

// 15/16-bit colour, x rrrrr ggggg bbbbb, at 8 bits a channel.
uint32_t colour555(uint32_t v)
{
    return level5(v >> 10 & 31) << 16 | level5(v >> 5 & 31) << 8 | level5(v & 31);
}

Image blank(int w, int h) { return Image{w, h, std::vector<uint32_t>((size_t)w * h)}; }

// ---- TGA ----

struct TgaHeader {
    int type, bpp;
    int map_start = 0, map_length = 0, map_bits = 0;
    int descriptor = 0;  // bit 5: top row first; bit 4: right to left
};

Bytes tga_header(const TgaHeader &t, int w, int h)
{
    Bytes b;
    b.push_back(3);  // image ID length
    b.push_back(t.map_length ? 1 : 0);
    b.push_back((uint8_t)t.type);
    le(b, t.map_start, 2);
    le(b, t.map_length, 2);
    b.push_back((uint8_t)t.map_bits);
    le(b, 0, 4);
    le(b, w, 2);
    le(b, h, 2);
    b.push_back((uint8_t)t.bpp);
    b.push_back((uint8_t)t.descriptor);
    b.insert(b.end(), {'i', 'd', '!'});
    return b;
}

// Where stored pixel k (in stored order) lies in the image.
void tga_place(const TgaHeader &t, int w, int h, int k, int &x, int &y)
{
    int row = k / w, col = k % w;
    x = t.descriptor & 0x10 ? w - 1 - col : col;
    y = t.descriptor & 0x20 ? row : h - 1 - row;
}

// Stored pixel k's value: an index below `indexes`, or a colour.
uint32_t tga_value(int k, int indexes) { return indexes ? (uint32_t)(k * 7 + k / 3) % indexes : colour(k) ^ (uint32_t)k << 24; }

// One stored pixel of `bpp` bits.
void tga_put(Bytes &b, uint32_t v, int bpp)
{
    le(b, v, (bpp + 7) / 8);
}

// The colour stored pixel value v stands for.
uint32_t tga_colour(const TgaHeader &t, uint32_t v, const std::vector<uint32_t> &map)
{
    if ((t.type & 7) == 1)
        return v >= (uint32_t)t.map_start && v - t.map_start < map.size() ? map[v - t.map_start] : 0;
    if ((t.type & 7) == 3)
        return v * 0x010101;
    if (t.bpp == 15 || t.bpp == 16)
        return colour555(v);
    return v & 0xffffff;
}

// A TGA of w x h pixels; packets, for run-length types, counts pixels per
// packet in turn (negative: a run of one value), whatever the rows.
Bytes tga_file(const TgaHeader &t, int w, int h, Image &expected, std::vector<int> packets = {})
{
    Bytes b = tga_header(t, w, h);
    std::vector<uint32_t> map;
    for (int i = 0; i < t.map_length; i++) {
        uint32_t c = colour(i);
        if (t.map_bits == 15 || t.map_bits == 16) {
            uint32_t v = (uint32_t)(i * 5 + 3) & 0x7fff;
            v = (v & 31) | ((31 - (i & 31)) << 5) | ((i * 3 & 31) << 10) | 0x8000;
            le(b, t.map_bits == 15 ? v & 0x7fff : v, 2);
            c = colour555(v);
        } else {
            le(b, c, 3);
            if (t.map_bits == 32)
                b.push_back(0x5a);
        }
        map.push_back(c);
    }
    int indexes = (t.type & 7) == 1 ? std::min(256, t.map_start + t.map_length + 2) : (t.type & 7) == 3 ? 256 : 0;
    if ((t.type & 7) == 2 && t.bpp == 8)
        indexes = 256;
    std::vector<uint32_t> values;
    for (int k = 0; k < w * h; k++) {
        values.push_back(tga_value(k, indexes));
        if (t.bpp == 15 || t.bpp == 16)  // over 32 pixels, each channel takes every value
            values.back() = (k & 31) | (k * 7 & 31) << 5 | ((k * 13 + 5) & 31) << 10 |
                            (t.bpp == 16 ? (k & 1) << 15 : 0);
    }
    expected = blank(w, h);
    if (!(t.type & 8)) {
        for (uint32_t v : values)
            tga_put(b, v, t.bpp);
    } else {
        size_t k = 0;
        for (size_t p = 0; k < values.size(); p++) {
            int n = packets.empty() ? w : packets[p % packets.size()];
            int count = std::min<int>(std::abs(n), (int)(values.size() - k));
            if (n < 0) {
                b.push_back((uint8_t)(0x80 | (count - 1)));
                tga_put(b, values[k], t.bpp);
                for (int i = 1; i < count; i++)
                    values[k + i] = values[k];
            } else {
                b.push_back((uint8_t)(count - 1));
                for (int i = 0; i < count; i++)
                    tga_put(b, values[k + i], t.bpp);
            }
            k += count;
        }
    }
    for (int k = 0; k < w * h; k++) {
        int x, y;
        tga_place(t, w, h, k, x, y);
        expected.px[(size_t)y * w + x] = tga_colour(t, values[k], map);
    }
    return b;
}

// ---- PCX ----

struct PcxLayout {
    int planes;          // 1: indexes and a palette; 3: red, green, blue
    int line;            // bytes per plane's line; 0: the width, made even
    bool stored;         // encoding byte 0
    bool palette = true;
    Bytes between = {};  // after the rows, before the palette
    Bytes after = {};    // after the palette
};

// Stored byte of plane `plane` at (x, y); many have both high bits set,
// which is a run's count byte in run-length data.
uint8_t pcx_byte(int x, int y, int plane) { return (uint8_t)(0xb7 + x * 13 + y * 29 + plane * 71); }

Bytes pcx_file(const PcxLayout &l, int w, int h, Image &expected)
{
    int line = l.line ? l.line : (w + 1) / 2 * 2;
    Bytes b{0x0a, 5, (uint8_t)(l.stored ? 0 : 1), 8};
    le(b, 0, 4);
    le(b, w - 1, 2);
    le(b, h - 1, 2);
    le(b, 72, 2);
    le(b, 72, 2);
    for (int i = 0; i < 16; i++)  // a header palette that is not the image's
        le(b, 0x102030 * i, 3);
    b.push_back(0);
    b.push_back((uint8_t)l.planes);
    le(b, line, 2);
    le(b, 1, 2);
    b.resize(128, 0);
    expected = blank(w, h);
    for (int y = 0; y < h; y++)
        for (int p = 0; p < l.planes; p++)
            for (int x = 0; x < line; x++) {
                uint8_t v = pcx_byte(x, y, p);
                if (l.stored || v < 0xc0) {
                    b.push_back(v);
                } else {
                    b.push_back(0xc1);
                    b.push_back(v);
                }
                if (x >= w)
                    continue;
                uint32_t &want = expected.px[(size_t)y * w + x];
                want = l.planes == 1 ? colour(v) : want | (uint32_t)v << (16 - 8 * p);
            }
    b.insert(b.end(), l.between.begin(), l.between.end());
    if (l.planes == 1 && l.palette) {
        b.push_back(0x0c);
        for (int i = 0; i < 256; i++)
            be(b, colour(i), 3);
    }
    b.insert(b.end(), l.after.begin(), l.after.end());
    return b;
}

// ---- IFF ILBM and PBM ----

struct LbmLayout {
    bool chunky = false;  // PBM
    int planes = 4;
    bool mask = false;    // a mask plane after each row's planes
    bool packed = false;  // ByteRun1
    bool runs_across_rows = false;  // one repeat run over rows' ends
    uint32_t camg = 0;    // viewport mode chunk; 0 for none
    int map_entries = 16;
    int map_junk = 0;     // bytes after the entries, inside the chunk
    bool padding_bits = false;  // row padding bits set
    bool flat = false;    // each pair of rows in one colour
};

enum { EHB = 0x80, HAM = 0x800 };

int lbm_index(const LbmLayout &l, int x, int y)
{
    int indexes = l.chunky || l.planes >= 8 ? 256 : 1 << l.planes;
    return l.flat ? (y / 2 + 1) % indexes : (x * 5 + y * 11 + x * y) % indexes;
}

// ByteRun1 of a byte string: literal runs of up to 128, repeats of 3 or
// more as repeat runs.
void byterun1(const Bytes &in, Bytes &out)
{
    for (size_t i = 0; i < in.size();) {
        size_t n = 1;
        while (i + n < in.size() && n < 128 && in[i + n] == in[i])
            n++;
        if (n >= 3) {
            out.push_back((uint8_t)(257 - n));
            out.push_back(in[i]);
            i += n;
            continue;
        }
        size_t start = i;
        while (i < in.size() && i - start < 128 &&
               !(i + 2 < in.size() && in[i] == in[i + 1] && in[i] == in[i + 2]))
            i++;
        out.push_back((uint8_t)(i - start - 1));
        out.insert(out.end(), in.begin() + start, in.begin() + i);
    }
}

void chunk(Bytes &b, const char *id, const Bytes &data)
{
    b.insert(b.end(), id, id + 4);
    be(b, (uint32_t)data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
}

Bytes lbm_file(const LbmLayout &l, int w, int h, Image &expected)
{
    Bytes bmhd;
    be(bmhd, w, 2);
    be(bmhd, h, 2);
    be(bmhd, 0, 4);
    bmhd.insert(bmhd.end(), {(uint8_t)l.planes, (uint8_t)(l.mask ? 1 : 0), (uint8_t)l.packed, 0});
    be(bmhd, 0, 2);
    bmhd.insert(bmhd.end(), {10, 11});
    be(bmhd, w, 2);
    be(bmhd, h, 2);

    Bytes cmap;
    std::vector<uint32_t> map(256, 0);
    for (int i = 0; i < l.map_entries; i++) {
        be(cmap, colour(i), 3);
        if (i < 256)
            map[i] = colour(i);
    }
    for (int i = 0; i < l.map_junk; i++)
        cmap.push_back(0xee);
    if (l.camg & EHB)
        for (int i = 0; i < 32; i++)
            map[32 + i] = (map[i] >> 1) & 0x7f7f7f;

    Bytes rows;
    expected = blank(w, h);
    size_t plane_bytes = l.chunky ? (w + 1) / 2 * 2 : (w + 15) / 16 * 2;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            expected.px[(size_t)y * w + x] = map[lbm_index(l, x, y)];
        if (l.chunky) {
            for (size_t x = 0; x < plane_bytes; x++)
                rows.push_back((uint8_t)lbm_index(l, std::min((int)x, w - 1), y));
            continue;
        }
        for (int k = 0; k < l.planes + l.mask; k++)
            for (size_t byte = 0; byte < plane_bytes; byte++) {
                uint8_t v = 0;
                for (int bit = 0; bit < 8; bit++) {
                    int x = (int)byte * 8 + bit;
                    bool set = x < w ? (k == l.planes ? (x + y) % 3 == 0 : k < 8 && lbm_index(l, x, y) >> k & 1)
                                     : l.padding_bits;
                    if (set)
                        v |= 0x80 >> bit;
                }
                rows.push_back(v);
            }
    }
    Bytes body;
    if (!l.packed) {
        body = rows;
    } else if (l.runs_across_rows) {
        byterun1(rows, body);
    } else {
        size_t row = l.chunky ? plane_bytes : plane_bytes * (l.planes + l.mask);
        for (size_t at = 0; at < rows.size(); at += row)
            byterun1(Bytes(rows.begin() + at, rows.begin() + at + row), body);
    }

    Bytes form{'I', 'L', 'B', 'M'};
    if (l.chunky)
        form = {'P', 'B', 'M', ' '};
    chunk(form, "BMHD", bmhd);
    if (l.camg) {
        Bytes camg;
        be(camg, l.camg, 4);
        chunk(form, "CAMG", camg);
    }
    if (l.map_entries)
        chunk(form, "CMAP", cmap);
    chunk(form, "BODY", body);
    Bytes file;
    chunk(file, "FORM", form);
    return file;
}

// ---- run-length BMP ----

// An RLE8 (or RLE4) BMP of 6 x 4 over a 16-entry table, from commands
// given as bytes; expected gets each stored index's colour, index 0 where
// no pixel is stored.
Bytes rle_bmp(bool four, const Bytes &commands)
{
    Bytes b{'B', 'M'};
    le(b, 0, 4);
    le(b, 0, 4);
    le(b, 14 + 40 + 64, 4);
    le(b, 40, 4);
    le(b, 6, 4);
    le(b, 4, 4);
    le(b, 1, 2);
    le(b, four ? 4 : 8, 2);
    le(b, four ? 2 : 1, 4);
    le(b, (uint32_t)commands.size(), 4);
    le(b, 2835, 4);
    le(b, 2835, 4);
    le(b, 16, 4);
    le(b, 0, 4);
    for (int i = 0; i < 16; i++)
        le(b, colour(i), 4);
    b.insert(b.end(), commands.begin(), commands.end());
    b[2] = (uint8_t)b.size();
    return b;
}

// The 6 x 4 image with no pixel stored: index 0 throughout.
Image unset_bmp()
{
    Image e = blank(6, 4);
    std::fill(e.px.begin(), e.px.end(), colour(0));
    return e;
}

// ---- the table ----

struct Case {
    const char *name;
    const char *file;
    std::function<Bytes(Image &)> make;  // leaves expected empty: refused
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Bytes refused(Bytes b, Image &expected)
{
    expected = Image{};
    return b;
}

const int BOTTOM_UP = 0, TOP_DOWN = 0x20, RIGHT_TO_LEFT = 0x10;

const Case cases[] = {
    // TGA: rows right to left, both row orders.
    {"tga_24bit_right_to_left", "in.tga", [](Image &e) { return tga_file({2, 24, 0, 0, 0, BOTTOM_UP | RIGHT_TO_LEFT}, 7, 5, e); }},
    {"tga_32bit_right_to_left_top_first", "in.tga", [](Image &e) { return tga_file({2, 32, 0, 0, 0, TOP_DOWN | RIGHT_TO_LEFT | 8}, 7, 5, e); }},
    {"tga_palette_rle_right_to_left", "in.tga", [](Image &e) { return tga_file({9, 8, 0, 40, 24, RIGHT_TO_LEFT}, 7, 5, e, {3, -4}); }},
    // TGA colour maps: a late start (indexes before and past the map are
    // black), 32-bit entries, 15- and 16-bit entries, more than 256 entries.
    {"tga_map_starting_at_5", "in.tga", [](Image &e) { return tga_file({1, 8, 5, 20, 24}, 9, 4, e); }},
    {"tga_map_starting_at_200_32bit", "in.tga", [](Image &e) { return tga_file({1, 8, 200, 30, 32, TOP_DOWN}, 9, 4, e); }},
    {"tga_map_16bit_entries", "in.tga", [](Image &e) { return tga_file({1, 8, 0, 64, 16}, 9, 4, e); }},
    {"tga_map_15bit_entries_rle", "in.tga", [](Image &e) { return tga_file({9, 8, 0, 40, 15, TOP_DOWN}, 9, 4, e, {-2, 5}); }},
    {"tga_map_of_300_entries", "in.tga", [](Image &e) { return tga_file({1, 8, 0, 300, 24}, 9, 4, e); }},
    {"tga_true_colour_with_a_map", "in.tga", [](Image &e) { return tga_file({2, 24, 0, 12, 24}, 9, 4, e); }},
    // TGA 15- and 16-bit pixels: every 5-bit value of each channel.
    {"tga_16bit_pixels", "in.tga", [](Image &e) { return tga_file({2, 16}, 11, 3, e); }},
    {"tga_15bit_pixels_rle_top_first", "in.tga", [](Image &e) { return tga_file({10, 15, 0, 0, 0, TOP_DOWN}, 11, 3, e, {4, -3}); }},
    // TGA run-length packets over rows' ends.
    {"tga_rle_24bit_packets_across_rows", "in.tga", [](Image &e) { return tga_file({10, 24}, 5, 4, e, {7, -6, 4}); }},
    {"tga_rle_grey_runs_across_rows_top_first", "in.tga", [](Image &e) { return tga_file({11, 8, 0, 0, 0, TOP_DOWN}, 5, 4, e, {-9, 3}); }},
    {"tga_rle_palette_runs_across_rows", "in.tga", [](Image &e) { return tga_file({9, 8, 0, 30, 24}, 5, 4, e, {6, -8}); }},
    {"tga_rle_last_run_past_the_image", "in.tga", [](Image &e) {
         Bytes b = tga_file({11, 8}, 5, 4, e, {-20});
         b[b.size() - 2] = 0x80 | 27;  // 28 pixels for the last 20
         return b;
     }},
    // TGA that cannot be read exactly or is incomplete.
    {"tga_refused_interleaved", "in.tga", [](Image &e) { return refused(tga_file({2, 24, 0, 0, 0, 0x40}, 5, 4, e), e); }},
    {"tga_refused_16bit_indexes", "in.tga", [](Image &e) { return refused(tga_file({1, 16, 0, 20, 24}, 5, 4, e), e); }},
    {"tga_refused_rle_short", "in.tga", [](Image &e) {
         Bytes b = tga_file({10, 24}, 5, 4, e, {3});
         b.resize(b.size() - 4);
         return refused(b, e);
     }},

    // PCX: uncompressed rows, bytes with both high bits set among them.
    {"pcx_stored_8bit", "in.pcx", [](Image &e) { return pcx_file({1, 0, true}, 9, 5, e); }},
    {"pcx_stored_24bit_long_lines", "in.pcx", [](Image &e) { return pcx_file({3, 12, true}, 9, 5, e); }},
    // PCX palettes: bytes after the palette, bytes (with a marker byte)
    // between the rows and the palette at the end.
    {"pcx_8bit_bytes_after_the_palette", "in.pcx", [](Image &e) { return pcx_file({1, 0, false, true, {}, {1, 2, 3, 0x0c, 5}}, 9, 5, e); }},
    {"pcx_8bit_bytes_before_the_palette", "in.pcx", [](Image &e) { return pcx_file({1, 0, false, true, {0x0c, 0x44, 0}, {}}, 9, 5, e); }},
    {"pcx_stored_8bit_bytes_after_the_palette", "in.pcx", [](Image &e) { return pcx_file({1, 0, true, true, {}, {9, 9}}, 9, 5, e); }},
    // PCX rows shorter than the width, and an index image without palette.
    {"pcx_refused_lines_shorter_than_the_width", "in.pcx", [](Image &e) { return refused(pcx_file({1, 6, false}, 9, 5, e), e); }},
    {"pcx_refused_24bit_lines_shorter_than_the_width", "in.pcx", [](Image &e) { return refused(pcx_file({3, 4, true}, 9, 5, e), e); }},
    {"pcx_refused_no_palette", "in.pcx", [](Image &e) { return refused(pcx_file({1, 0, false, false, {}, {0x0c, 1, 2}}, 9, 5, e), e); }},

    // ILBM: a mask plane, stored and packed.
    {"ilbm_mask_plane", "in.lbm", [](Image &e) { LbmLayout l; l.mask = true; return lbm_file(l, 21, 6, e); }},
    {"ilbm_mask_plane_byterun1", "in.lbm", [](Image &e) { LbmLayout l; l.mask = true; l.packed = true; l.planes = 5; l.map_entries = 32; return lbm_file(l, 37, 6, e); }},
    // ILBM extra-half-brite: indexes 32 to 63 at half of 0 to 31.
    {"ilbm_extra_half_brite", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 6; l.camg = EHB; l.map_entries = 32; l.packed = true; return lbm_file(l, 19, 7, e); }},
    // ILBM colour maps: more than 256 entries, an odd count, a length that is
    // not whole entries.
    {"ilbm_map_of_300_entries", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 8; l.map_entries = 300; return lbm_file(l, 17, 5, e); }},
    {"ilbm_map_of_5_entries", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 3; l.map_entries = 5; return lbm_file(l, 17, 5, e); }},
    {"ilbm_map_with_2_spare_bytes", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 3; l.map_entries = 8; l.map_junk = 2; return lbm_file(l, 17, 5, e); }},
    // ILBM rows: runs over rows' ends, padding bits set.
    {"ilbm_byterun1_runs_across_rows", "in.lbm", [](Image &e) { LbmLayout l; l.packed = true; l.runs_across_rows = true; l.flat = true; l.planes = 1; l.map_entries = 2; return lbm_file(l, 48, 6, e); }},
    {"ilbm_padding_bits_set", "in.lbm", [](Image &e) { LbmLayout l; l.padding_bits = true; return lbm_file(l, 19, 5, e); }},
    {"pbm_odd_width_byterun1_across_rows", "in.lbm", [](Image &e) { LbmLayout l; l.chunky = true; l.planes = 8; l.packed = true; l.runs_across_rows = true; l.flat = true; l.map_entries = 256; return lbm_file(l, 13, 5, e); }},
    // ILBM that cannot be read as palette indexes, or has no palette.
    {"ilbm_refused_hold_and_modify", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 6; l.camg = HAM; return refused(lbm_file(l, 8, 4, e), e); }},
    {"ilbm_refused_9_planes", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 9; return refused(lbm_file(l, 8, 4, e), e); }},
    {"ilbm_refused_200_planes", "in.lbm", [](Image &e) { LbmLayout l; l.planes = 200; return refused(lbm_file(l, 8, 4, e), e); }},
    {"ilbm_refused_no_map", "in.lbm", [](Image &e) { LbmLayout l; l.map_entries = 0; return refused(lbm_file(l, 8, 4, e), e); }},

    // Run-length BMP, 6 x 4, rows bottom first: a move down past the last
    // row ends the image; a move right past the width ends the row.
    {"bmp_rle8_move_down_past_the_top", "in.bmp", [](Image &e) {
         e = unset_bmp();
         for (int x = 0; x < 6; x++)
             e.px[3 * 6 + x] = colour(x + 1), e.px[2 * 6 + x] = colour(7);
         e.px[1 * 6 + 0] = colour(9);
         e.px[1 * 6 + 1] = colour(9);
         return rle_bmp(false, {0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 6, 7, 0, 0, 2, 9, 0, 2, 1, 5, 4, 10, 0, 0, 0, 1});
     }},
    {"bmp_rle4_move_down_past_the_top", "in.bmp", [](Image &e) {
         e = unset_bmp();
         for (int x = 0; x < 6; x++)
             e.px[3 * 6 + x] = colour(x % 2 ? 4 : 3);
         return rle_bmp(true, {6, 0x34, 0, 0, 0, 2, 0, 3, 6, 0x55, 0, 0, 0, 1});
     }},
    {"bmp_rle8_move_right_past_the_width", "in.bmp", [](Image &e) {
         e = unset_bmp();
         for (int x = 0; x < 6; x++)
             e.px[2 * 6 + x] = colour(5);
         e.px[3 * 6 + 0] = e.px[3 * 6 + 1] = colour(11);
         e.px[1 * 6 + 0] = colour(12);
         return rle_bmp(false, {2, 11, 0, 2, 6, 0, 2, 13, 0, 0, 6, 5, 0, 0, 1, 12, 0, 0, 0, 1});
     }},
};

class StoredVariant : public testing::TestWithParam<Case> {};

TEST_P(StoredVariant, ReadAsStoredOrRefused)
{
    const Case &c = GetParam();
    Image expected;
    Bytes bytes = c.make(expected);
    TempDir dir;
    write_file(dir / c.file, bytes);
    bool refuse = expected.w == 0;
    int w = refuse ? 3 : expected.w, h = refuse ? 3 : expected.h;
    RunResult r = run_tool(dir.path, {c.file}, std::to_string(w) + "\n" + std::to_string(h) + "\n");
    ASSERT_EQ(r.signal, 0);
    if (refuse) {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir.path), std::set<std::string>{c.file});
        return;
    }
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompts(w, h) + SUCCESS);
    Image got = read_bmp(dir / ("new_" + std::string(c.file)));
    ASSERT_EQ(got.w, w);
    ASSERT_EQ(got.h, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            EXPECT_EQ(got.at(x, y), expected.at(x, y)) << "pixel (" << x << ", " << y << ")";
}

INSTANTIATE_TEST_SUITE_P(StoredVariants, StoredVariant, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
