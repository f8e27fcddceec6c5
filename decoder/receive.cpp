/*
 * The program's side of the decoding process: start it, take what it
 * sends only once every part has been checked, and wait for it to end.
 */
#include "decoder.hpp"

#include "format.hpp"
#include "isolation.hpp"
#include "protocol.hpp"

/* How many rows from r on follow each other in memory. */
static int contiguous_rows(BITMAP *bmp, int r)
{
    int n = 1;
    while (r + n < bmp->h && bmp->line[r + n] == bmp->line[r] + (size_t)n * bmp->w * 4)
        n++;
    return n;
}

BITMAP *receive_image(bool (*read_exact)(void *channel, void *p, size_t n), void *channel)
{
    PixelHeader header;
    if (!read_exact(channel, &header, sizeof header) || header.magic != PIXEL_MAGIC ||
        !fits_library(header.w, header.h))
        return NULL;
    BITMAP *bmp = create_bitmap(header.w, header.h);
    if (!bmp)
        return NULL;
    for (int r = 0; r < bmp->h;) {
        int n = contiguous_rows(bmp, r);
        if (!read_exact(channel, bmp->line[r], (size_t)n * bmp->w * 4)) {
            destroy_bitmap(bmp);
            return NULL;
        }
        r += n;
    }
    char extra;
    if (read_exact(channel, &extra, 1)) {  /* more than it announced */
        destroy_bitmap(bmp);
        return NULL;
    }
    return bmp;
}

static bool read_decoding(void *d, void *p, size_t n)
{
    return isolation_read((Decoding *)d, p, n);
}

BITMAP *collect_image(Decoding *d)
{
    BITMAP *bmp = receive_image(read_decoding, d);
    bool decoded = isolation_finish(d);
    if (bmp && !decoded) {
        destroy_bitmap(bmp);
        bmp = NULL;
    }
    return bmp;
}

BITMAP *load_source(const char *path)
{
    Decoding *d = isolation_start(path);
    return d ? collect_image(d) : NULL;
}
