/*
 * IFF ILBM and PBM: the header chunk, a colour map and a body that holds
 * every row.  The library reads the header only as the first chunk, map
 * entries only in whole even-sized chunks of up to 256, and body rows only
 * as they lie: it reads no mask plane, no extra-half-brite colours, no
 * ByteRun1 run that goes on into the next row, and writes an odd-width PBM
 * row's padding byte past the row.  So every file is rewritten into the one
 * form it reads exactly: header, a map of 256 entries, and an uncompressed
 * body of the image's bit planes (8 for PBM) without a mask plane, its row
 * padding bits clear.  Hold-and-modify images, whose pixels are not palette
 * indexes, and images of more than 8 planes are refused.
 */
#include "formats.hpp"

#include <algorithm>
#include <vector>

enum { CAMG_EXTRA_HALF_BRITE = 0x80, CAMG_HOLD_AND_MODIFY = 0x800 };

/* The chunks of an IFF bitmap that the image is made of. */
struct LbmInfo {
    bool chunky;  /* PBM: a byte a pixel */
    long long w, h;
    uint32_t planes, masking, compression, camg;
    size_t header_at, map_at, map_length, body_at, body_length;  /* 0: no such chunk */
};

/* Bytes of one stored plane of a row (PBM: the row), and of a whole row. */
static uint64_t plane_row_bytes(const LbmInfo &l)
{
    return l.chunky ? (l.w + 1) / 2 * 2 : (l.w + 15) / 16 * 2;
}

static uint64_t row_bytes(const LbmInfo &l)
{
    return l.chunky ? plane_row_bytes(l) : plane_row_bytes(l) * (l.planes + (l.masking == 1));
}

/* Find the chunks.  A chunk that runs past the end of the file ends the
 * search once the body has been found, and fails it before. */
static bool lbm_chunks(const Bytes &b, LbmInfo &l)
{
    if (!has_bytes(b, 0, "FORM") || !(has_bytes(b, 8, "ILBM") || has_bytes(b, 8, "PBM ")))
        return false;
    l = LbmInfo();
    l.chunky = has_bytes(b, 8, "PBM ");
    for (uint64_t at = 12; at + 8 <= b.size();) {
        uint64_t len = be32(b, at + 4);
        if (!data_fits(b, at + 8, len))
            return l.body_at != 0;
        if (has_bytes(b, at, "BMHD") && len >= 20 && !l.header_at) {
            l.header_at = at + 8;
            l.w = be16(b, at + 8);
            l.h = be16(b, at + 10);
            l.planes = b[at + 16];
            l.masking = b[at + 17];
            l.compression = b[at + 18];
        } else if (has_bytes(b, at, "CMAP") && !l.map_at) {
            l.map_at = at + 8;
            l.map_length = len;
        } else if (has_bytes(b, at, "CAMG") && len >= 4) {
            l.camg = be32(b, at + 8);
        } else if (has_bytes(b, at, "BODY") && !l.body_at) {
            l.body_at = at + 8;
            l.body_length = len;
        }
        at += 8 + len + (len & 1);
    }
    return l.body_at != 0;
}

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

/* Where the next byte of the body comes from: stored, or unpacked from a
 * ByteRun1 stream whose runs may go on from one row into the next. */
struct BodyReader {
    size_t at;
    bool packed;
    uint32_t left;  /* bytes left in the current run */
    bool repeat;    /* the current run repeats the byte at `at` */
};

/* The next n bytes of the body; byterun1_holds has checked the stream. */
static void body_bytes(const Bytes &b, BodyReader &r, uint8_t *out, uint64_t n)
{
    if (!r.packed) {
        memcpy(out, b.p + r.at, n);
        r.at += n;
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        while (r.left == 0) {
            int code = (int8_t)b[r.at++];
            r.repeat = code < 0;
            r.left = code >= 0 ? code + 1 : code != -128 ? 1 - code : 0;  /* -128: none */
        }
        out[i] = b[r.at];
        if (!r.repeat)
            r.at++;
        if (--r.left == 0 && r.repeat)
            r.at++;
    }
}

/* The 256 map entries the file's palette gives: its stored entries (the
 * rest black) and, in an extra-half-brite image, entries 32 to 63 at half
 * of entries 0 to 31, each channel halved and rounded down. */
static void lbm_map(const Bytes &b, const LbmInfo &l, uint8_t *out)
{
    size_t stored = std::min<size_t>(l.map_length / 3, 256);
    memcpy(out, b.p + l.map_at, 3 * stored);
    if (l.planes == 6 && !l.chunky && (l.camg & CAMG_EXTRA_HALF_BRITE))
        for (size_t i = 0; i < 3 * 32; i++)
            out[3 * 32 + i] = out[i] >> 1;
}

/* One row of planes, with padding bits past the width cleared. */
static void put_planes(const uint8_t *in, const LbmInfo &l, uint8_t *out)
{
    uint64_t plane = plane_row_bytes(l);
    memcpy(out, in, plane * l.planes);
    if (l.w % 16 == 0)
        return;
    for (uint32_t k = 0; k < l.planes; k++) {
        uint8_t *p = out + k * plane;
        for (uint64_t x = l.w; x < plane * 8; x++)
            p[x / 8] &= ~(0x80 >> (x % 8));
    }
}

/* One chunky row of indexes as 8 planes. */
static void chunky_to_planes(const uint8_t *in, long long w, uint64_t plane, uint8_t *out)
{
    for (long long x = 0; x < w; x++)
        for (int k = 0; k < 8; k++)
            if (in[x] >> k & 1)
                out[k * plane + x / 8] |= 0x80 >> (x % 8);
}

static void put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((uint8_t)(x >> (24 - 8 * i)));
}

/* The file as the library reads it exactly: FORM ILBM, BMHD, CMAP of 256
 * entries, BODY of uncompressed planar rows without a mask plane. */
static void rewrite_lbm(Bytes &b, const LbmInfo &l)
{
    uint32_t planes = l.chunky ? 8 : l.planes;
    uint64_t plane = (l.w + 15) / 16 * 2, body = plane * planes * l.h;
    std::vector<uint8_t> n;
    n.reserve(12 + 28 + 776 + 8 + body);
    n.insert(n.end(), {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'I', 'L', 'B', 'M'});
    n.insert(n.end(), {'B', 'M', 'H', 'D', 0, 0, 0, 20});
    n.insert(n.end(), b.p + l.header_at, b.p + l.header_at + 20);
    n[20 + 8] = (uint8_t)planes;
    n[20 + 9] = 0;   /* no mask */
    n[20 + 10] = 0;  /* not compressed */
    n.insert(n.end(), {'C', 'M', 'A', 'P', 0, 0, 3, 0});
    n.resize(n.size() + 768, 0);
    lbm_map(b, l, &n[n.size() - 768]);
    n.insert(n.end(), {'B', 'O', 'D', 'Y'});
    put_be32(n, (uint32_t)body);
    size_t at = n.size();
    n.resize(at + body, 0);

    std::vector<uint8_t> row(row_bytes(l));
    BodyReader r = {l.body_at, l.compression == 1, 0, false};
    for (long long y = 0; y < l.h; y++, at += plane * planes) {
        body_bytes(b, r, row.data(), row.size());
        if (l.chunky)
            chunky_to_planes(row.data(), l.w, plane, &n[at]);
        else  /* the mask plane, when there is one, is the last */
            put_planes(row.data(), l, &n[at]);
    }
    uint32_t form = (uint32_t)(n.size() - 8);
    for (int i = 0; i < 4; i++)
        n[4 + i] = (uint8_t)(form >> (24 - 8 * i));
    b.adopt(n);
}

/* IFF: a FORM of chunks; the header chunk BMHD gives the size, CMAP the
 * palette, and the BODY chunk must hold every row, stored (compression 0)
 * or packed with ByteRun1 (compression 1). */
bool check_lbm(Bytes &b, Declared &d)
{
    LbmInfo l;
    if (!lbm_chunks(b, l) || !l.header_at || !l.map_at)
        return false;
    d.w = l.w;
    d.h = l.h;
    if (!fits_library(d.w, d.h) || l.planes > 8 || (!l.chunky && l.planes == 0) ||
        l.compression > 1 || (l.camg & CAMG_HOLD_AND_MODIFY))
        return false;
    uint64_t need = row_bytes(l) * l.h;
    if (l.compression == 0 ? l.body_length < need
                           : !byterun1_holds(b, l.body_at, l.body_length, need))
        return false;
    rewrite_lbm(b, l);
    return true;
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
