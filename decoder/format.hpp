/*
 * Image formats as bytes: what a file's header declares, whether its data
 * can be there, and the form in which the library's decoders read it.
 *
 * Plain functions from bytes to bytes: nothing here calls the system or the
 * image library, so the same code runs in the decoding process, in the
 * fuzz targets and on every platform.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* The library sizes a memory image's pixel data in a 32-bit int; no image
 * it holds, its pixels and row table together, may take more. */
const long long MAX_IMAGE_BYTES = 2147483647;

/* No image the library can hold comes in a larger file. */
const uint64_t MAX_SOURCE_BYTES = 4ULL << 30;

/* The memory of a w x h library image at 32 bits: the pixels, a row
 * pointer per row and the image's record, counted at their 64-bit sizes so
 * that the limits are the same on every platform. */
inline long long image_bytes(long long w, long long h)
{
    const long long row_pointer = 8, record = 96;
    return 4 * w * h + row_pointer * h + record;
}

/* Positive sizes of a 32-bit image that fits MAX_IMAGE_BYTES.  A tall
 * image's row table can be twice its pixels, so it counts too. */
inline bool fits_library(long long w, long long h)
{
    return w > 0 && h > 0 && w <= MAX_IMAGE_BYTES / 4 / h && image_bytes(w, h) <= MAX_IMAGE_BYTES;
}

/* Image formats, chosen by the file name's extension. */
enum Format { FMT_NONE, FMT_BMP, FMT_PCX, FMT_TGA, FMT_LBM, FMT_PNG, FMT_JPEG };

Format format_of(const char *path);

/* The source's bytes: the file as the platform holds it (mapped, say), or
 * a rewritten copy that the checks made.  Once a copy is adopted, the
 * bytes it replaces are given back: a copy that was held is left in v for
 * the caller to drop, and the platform's own hold on the file is ended by
 * its release function, so that the file and its copy are held together
 * only while the copy is made. */
struct Bytes {
    const uint8_t *p = nullptr;
    size_t n = 0;
    std::vector<uint8_t> own;
    void (*release)(const uint8_t *p, size_t n) = nullptr;  /* set while p is the platform's */

    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    size_t size() const { return n; }
    uint8_t operator[](size_t i) const { return p[i]; }
    void adopt(std::vector<uint8_t> &v)
    {
        const uint8_t *old = p;
        size_t old_n = n;
        void (*release_old)(const uint8_t *, size_t) = release;
        own.swap(v);
        p = own.data();
        n = own.size();
        release = nullptr;
        if (release_old)
            release_old(old, old_n);
    }
};

/* The size a header declares; h < 0 for rows stored top first. */
struct Declared {
    long long w, h;
};

/* Check what the header declares before any decoder sees the file, and
 * bring the bytes into the form the decoder reads. */
bool check_source(Format format, Bytes &b, Declared &d);

/* A palette entry at 8 bits a channel. */
struct Colour {
    uint8_t r, g, b;
};

/* The palette a checked file stores (a grey ramp for grey images): up to
 * 256 entries; returns how many were found. */
int file_palette(Format format, const Bytes &b, Colour *out);
