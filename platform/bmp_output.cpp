/*
 * The library's BMP writer on a destination of the program's own.
 */
#include "bmp_output.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

long long bmp_file_size(int w, int h)
{
    long long row = ((long long)w * 3 + 3) / 4 * 4;
    return 54 + row * h;
}

/* The library's BMP writer writes through these functions, which pass
 * the bytes on in large blocks; any failed write, the last one included,
 * marks the file as failed.  The writer hands over three bytes a pixel,
 * one call each, so the per-byte path is one compare and one store: the
 * free part of the buffer is [pos, end).  After a failed write the buffer
 * is closed (end == start), so that every later byte takes the slow path
 * and is refused. */
struct OutputFile {
    uint8_t *pos, *end;
    uint8_t *start;
    WriteAll write_all;
    void *handle;
    bool failed;
};

/* Pass on what the buffer holds; false once any write has failed. */
static bool flush_output(OutputFile *f)
{
    if (!f->failed && f->pos > f->start &&
        !f->write_all(f->handle, f->start, (size_t)(f->pos - f->start))) {
        f->failed = true;
        f->end = f->start;
    }
    f->pos = f->start;
    return !f->failed;
}

static long out_fwrite(const void *p, long n, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    const uint8_t *c = (const uint8_t *)p;
    for (long left = n; left > 0;) {
        if (f->pos == f->end && !flush_output(f))
            return 0;
        size_t k = std::min((size_t)left, (size_t)(f->end - f->pos));
        memcpy(f->pos, c, k);
        f->pos += k;
        c += k;
        left -= (long)k;
    }
    return n;
}

/* Kept out of line so that the per-byte path below needs no stack frame. */
#if defined(__GNUC__)
#define OUT_OF_LINE __attribute__((noinline))
#else
#define OUT_OF_LINE
#endif

/* The buffer is full (or closed): pass it on, then take the byte. */
static OUT_OF_LINE int put_after_flush(int c, OutputFile *f)
{
    if (!flush_output(f))
        return EOF;
    *f->pos++ = (uint8_t)c;
    return (uint8_t)c;
}

static int out_putc(int c, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    if (f->pos == f->end)
        return put_after_flush(c, f);
    *f->pos++ = (uint8_t)c;
    return (uint8_t)c;
}

static int out_fclose(void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    return flush_output(f) ? 0 : EOF;
}

static int out_ferror(void *userdata) { return ((OutputFile *)userdata)->failed; }
static int out_getc(void *) { return EOF; }
static int out_ungetc(int, void *) { return EOF; }
static long out_fread(void *, long, void *) { return 0; }
static int out_fseek(void *, int) { return -1; }
static int out_feof(void *) { return 0; }

static const PACKFILE_VTABLE output_vtable = {
    out_fclose, out_getc, out_ungetc, out_fread, out_putc, out_fwrite,
    out_fseek, out_feof, out_ferror,
};

bool save_bmp_through(BITMAP *bmp, WriteAll write_all, void *handle)
{
    /* Not zero-filled: every byte is written before it is passed on, and
     * the pages a small result never reaches are never touched. */
    const size_t size = 1 << 20;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf)
        return false;
    OutputFile out = {buf.get(), buf.get() + size, buf.get(), write_all, handle, false};
    PACKFILE *f = pack_fopen_vtable(&output_vtable, &out);
    if (!f)
        return false;
    bool ok = save_bmp_pf(f, bmp, NULL) == 0;
    return pack_fclose(f) == 0 && ok && !out.failed;
}
