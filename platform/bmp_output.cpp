/*
 * The library's BMP writer on a destination of the program's own.
 */
#include "bmp_output.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

long long bmp_file_size(int w, int h)
{
    long long row = ((long long)w * 3 + 3) / 4 * 4;
    return 54 + row * h;
}

/* The library's BMP writer writes through these functions, which pass
 * the bytes on in large blocks; any failed write, the last one included,
 * marks the file as failed. */
struct OutputFile {
    WriteAll write_all;
    void *handle;
    std::vector<uint8_t> buf;
    size_t used;
    bool failed;
};

static void flush_output(OutputFile *f)
{
    if (f->used > 0 && !f->failed && !f->write_all(f->handle, f->buf.data(), f->used))
        f->failed = true;
    f->used = 0;
}

static long out_fwrite(const void *p, long n, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    const uint8_t *c = (const uint8_t *)p;
    for (long left = n; left > 0 && !f->failed;) {
        size_t k = std::min((size_t)left, f->buf.size() - f->used);
        memcpy(&f->buf[f->used], c, k);
        f->used += k;
        c += k;
        left -= (long)k;
        if (f->used == f->buf.size())
            flush_output(f);
    }
    return f->failed ? 0 : n;
}

static int out_putc(int c, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    if (f->used == f->buf.size())
        flush_output(f);
    if (f->failed)
        return EOF;
    f->buf[f->used++] = (uint8_t)c;
    return (uint8_t)c;
}

static int out_fclose(void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    flush_output(f);
    return f->failed ? EOF : 0;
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
    OutputFile out = {write_all, handle, std::vector<uint8_t>(1 << 20), 0, false};
    PACKFILE *f = pack_fopen_vtable(&output_vtable, &out);
    if (!f)
        return false;
    bool ok = save_bmp_pf(f, bmp, NULL) == 0;
    return pack_fclose(f) == 0 && ok && !out.failed;
}
