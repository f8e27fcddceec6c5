/*
 * Bounds-checked readers of header fields, shared by the format checks.
 * A field that runs past the end of the bytes reads as 0.
 */
#pragma once

#include "../format.hpp"

#include <cstring>

/* Bounds-checked readers of header fields. */
static inline uint32_t le16(const Bytes &b, size_t at)
{
    return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0;
}

static inline uint32_t le32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? le16(b, at) | le16(b, at + 2) << 16 : 0;
}

static inline uint32_t be16(const Bytes &b, size_t at)
{
    return at + 2 <= b.size() ? b[at] << 8 | b[at + 1] : 0;
}

static inline uint32_t be32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? be16(b, at) << 16 | be16(b, at + 2) : 0;
}

static inline bool has_bytes(const Bytes &b, size_t at, const char *s)
{
    size_t n = strlen(s);
    return at + n <= b.size() && memcmp(b.p + at, s, n) == 0;
}

/* Uncompressed pixel data must be in the file. */
static inline bool data_fits(const Bytes &b, uint64_t offset, uint64_t bytes)
{
    return offset <= b.size() && bytes <= b.size() - offset;
}

/* Entries stored as blue, green, red (and a spare byte when stride is 4),
 * and as red, green, blue; a grey ramp for grey images. */
int bgr_entries(const Bytes &b, size_t at, size_t count, size_t stride, Colour *out);
int rgb_entries(const Bytes &b, size_t at, size_t count, Colour *out);
int grey_ramp(Colour *out);

/* Each format's check (size declared, data present, bytes brought into
 * the form its decoder reads) and the palette its files store. */
bool check_bmp(Bytes &b, Declared &d);
bool check_pcx(Bytes &b, Declared &d);
bool check_tga(Bytes &b, Declared &d);
bool check_lbm(Bytes &b, Declared &d);
bool check_png(Bytes &b, Declared &d);
bool check_jpeg(Bytes &b, Declared &d);

int bmp_palette(const Bytes &b, Colour *out);
int pcx_palette(const Bytes &b, Colour *out);
int tga_palette(const Bytes &b, Colour *out);
int lbm_palette(const Bytes &b, Colour *out);
