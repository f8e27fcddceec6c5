/*
 * The decoding work, in the decoding process: the library's own decoders
 * on the checked bytes, at the file's own depth, and libpng and
 * libjpeg-turbo through the program's loaders (loaders/) for PNG and JPEG;
 * exact palette colours; rows sent to the program as 32-bit pixels.
 */
#include "decode.hpp"

#include "isolation.hpp"
#include "loaders/loaders.hpp"
#include "protocol.hpp"

#include <allegro.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* The source bytes as the decoders read them.  A decoder that asks for a
 * byte past the end is decoding a truncated file: the process stops. */
struct MemoryFile {
    const uint8_t *data;
    size_t size, pos;
};

static int mem_getc(void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (m->pos >= m->size)
        isolation_quit(TRUNCATED);
    return m->data[m->pos++];
}

static int mem_ungetc(int c, void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (m->pos > 0)
        m->pos--;
    return c;
}

static long mem_fread(void *p, long n, void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (n < 0 || (size_t)n > m->size - m->pos)
        isolation_quit(TRUNCATED);
    memcpy(p, m->data + m->pos, (size_t)n);
    m->pos += (size_t)n;
    return n;
}

static int mem_fseek(void *f, int offset)
{
    MemoryFile *m = (MemoryFile *)f;
    if (offset < 0)
        return -1;
    if ((size_t)offset > m->size - m->pos)
        isolation_quit(TRUNCATED);
    m->pos += (size_t)offset;
    return 0;
}

static int mem_feof(void *f) { return ((MemoryFile *)f)->pos >= ((MemoryFile *)f)->size; }
static int mem_ferror(void *) { return 0; }
static int mem_fclose(void *) { return 0; }
static int mem_putc(int, void *) { return EOF; }
static long mem_fwrite(const void *, long, void *) { return 0; }

static const PACKFILE_VTABLE memory_vtable = {
    mem_fclose, mem_getc, mem_ungetc, mem_fread, mem_putc, mem_fwrite,
    mem_fseek, mem_feof, mem_ferror,
};

/* Decode the source bytes with the library, at the file's own depth. */
static BITMAP *decode(Format format, const char *name, const Bytes &bytes, RGB *pal)
{
    if (format == FMT_PNG)
        return load_png_memory(bytes.p, bytes.size());
    if (format == FMT_JPEG)
        return load_jpeg_memory(bytes.p, bytes.size());
    if (format == FMT_LBM)  /* this decoder reads only by name: the checked copy's */
        return load_lbm(name, pal);
    MemoryFile file = {bytes.p, bytes.size(), 0};
    PACKFILE *f = pack_fopen_vtable(&memory_vtable, &file);
    if (!f)
        return NULL;
    BITMAP *bmp = NULL;
    switch (format) {
    case FMT_BMP: bmp = load_bmp_pf(f, pal); break;
    case FMT_PCX: bmp = load_pcx_pf(f, pal); break;
    case FMT_TGA: bmp = load_tga_pf(f, pal); break;
    default: break;
    }
    pack_fclose(f);
    return bmp;
}

/* The library keeps palette entries at 6 bits per channel.  Take the 8-bit
 * entries from the file itself, each one only where it agrees with what the
 * library read for that index, so a misread palette can never slip in.
 * The result is the 32-bit value of each index of an 8-bit decoded image. */
static void palette_colours(Format format, const Bytes &bytes, const RGB *pal,
                            uint32_t *colours)
{
    Colour exact[256];
    int n = file_palette(format, bytes, exact);
    for (int i = 0; i < 256; i++) {
        const RGB &c = pal[i];
        bool agrees = i < n && exact[i].r >> 2 == c.r && exact[i].g >> 2 == c.g &&
                      exact[i].b >> 2 == c.b;
        colours[i] = agrees ? makecol32(exact[i].r, exact[i].g, exact[i].b)
                            : makecol32(_rgb_scale_6[c.r & 63], _rgb_scale_6[c.g & 63],
                                        _rgb_scale_6[c.b & 63]);
    }
}

/* Pixels first .. first + n - 1 of a row of an image below 32 bits as
 * 32-bit values, converted the way the library converts a loaded image to
 * 32 bits. */
static void convert_pixels(BITMAP *bmp, const uint32_t *colours, int row, int first, int n,
                           uint32_t *out)
{
    int depth = bitmap_color_depth(bmp);
    const uint8_t *p = bmp->line[row] + (size_t)first * ((depth + 7) / 8);
    switch (depth) {
    case 8:
        for (int i = 0; i < n; i++)
            out[i] = colours[p[i]];
        break;
    case 15:
        for (int i = 0; i < n; i++) {
            int c = ((const uint16_t *)p)[i];
            out[i] = makecol32(getr15(c), getg15(c), getb15(c));
        }
        break;
    case 16:
        for (int i = 0; i < n; i++) {
            int c = ((const uint16_t *)p)[i];
            out[i] = makecol32(getr16(c), getg16(c), getb16(c));
        }
        break;
    case 24:
        for (int i = 0; i < n; i++, p += 3)
            out[i] = (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
        break;
    }
}

/* A 32-bit image is already in the form the program takes: its rows go
 * out as they are, as many neighbouring rows at a time as fill about a
 * megabyte. */
static void send_rows_as_they_are(BITMAP *bmp)
{
    const size_t row = (size_t)bmp->w * 4, most = std::max(row, (size_t)1 << 20);
    for (int r = 0; r < bmp->h;) {
        int n = 1;
        while (r + n < bmp->h && (n + 1) * row <= most && bmp->line[r + n] == bmp->line[r] + n * row)
            n++;
        isolation_send(bmp->line[r], n * row);
        r += n;
    }
}

/* The header, then the rows top to bottom: as they are at 32 bits, else
 * converted in batches of a megabyte (rows or pieces of a row) so that the
 * pipe is crossed in few, large writes and the batch stays small beside
 * any image. */
static void send_pixels(BITMAP *bmp, const uint32_t *colours)
{
    PixelHeader header = {PIXEL_MAGIC, bmp->w, bmp->h};
    isolation_send(&header, sizeof header);
    if (bitmap_color_depth(bmp) == 32) {
        send_rows_as_they_are(bmp);
        return;
    }
    std::vector<uint32_t> batch(std::min((size_t)1 << 18, (size_t)bmp->w * bmp->h));
    size_t used = 0;
    for (int r = 0; r < bmp->h; r++)
        for (int x = 0; x < bmp->w;) {
            int n = (int)std::min((size_t)(bmp->w - x), batch.size() - used);
            convert_pixels(bmp, colours, r, x, n, &batch[used]);
            used += n;
            x += n;
            if (used == batch.size()) {
                isolation_send(batch.data(), used * 4);
                used = 0;
            }
        }
    isolation_send(batch.data(), used * 4);
}

void decode_source(const char *path, Bytes &bytes)
{
    Format format = format_of(path);
    Declared declared = {0, 0};
    if (format == FMT_NONE || !check_source(format, bytes, declared))
        isolation_quit(REFUSED);

    /* The library's LBM decoder takes only a file name: give it one for
     * the bytes that were checked, not the file, which may have changed. */
    std::string name;
    if (format == FMT_LBM) {
        name = isolation_name_for(bytes);
        if (name.empty())
            isolation_quit(REFUSED);
    }

    isolation_confine(declared, bytes.size(), format == FMT_LBM);

    PALETTE pal = {};  /* entries a decoder does not set stay black */
    set_color_conversion(COLORCONV_NONE);
    BITMAP *bmp = decode(format, name.c_str(), bytes, pal);
    if (!bmp || bmp->w != declared.w || bmp->h != (declared.h < 0 ? -declared.h : declared.h))
        isolation_quit(REFUSED);
    uint32_t colours[256];
    if (bitmap_color_depth(bmp) == 8)
        palette_colours(format, bytes, pal, colours);
    send_pixels(bmp, colours);
    isolation_quit(DECODED);
}
