/*
 * PNG through libpng: the stored samples, 8 bits a channel.
 *
 * No gamma, colour-space or background chunk is applied (none of libpng's
 * gamma calls is made, so gAMA, sRGB, iCCP, cHRM, sBIT and bKGD change
 * nothing).  16-bit samples are rounded, round(v * 255 / 65535); grey of
 * 1, 2 and 4 bits is scaled exactly; palette and tRNS are expanded; alpha
 * is dropped, the colour channels kept as stored.  A critical chunk with a
 * bad CRC, bad compressed data or missing data is an error.
 */
#include "loaders.hpp"

#include "../format.hpp"

#include <allegro.h>
#include <png.h>

#include <climits>
#include <cstdint>
#include <cstring>

struct PngInput {
    const uint8_t *data;
    size_t size, pos;
};

static void read_input(png_structp png, png_bytep out, size_t n)
{
    PngInput *in = (PngInput *)png_get_io_ptr(png);
    if (n > in->size - in->pos)
        png_error(png, "truncated");
    memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

static void on_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

/* Warnings (a damaged ancillary chunk, which is skipped) stay silent. */
static void on_warning(png_structp, png_const_charp) {}

/* Ask libpng for three channels and a zero byte per pixel, in the order
 * of the library's 32-bit pixels. */
static bool set_transforms(png_structp png, png_infop info)
{
    if (library_order_bgr())
        png_set_bgr(png);
    else if (!library_order_rgb())
        return false;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

/* Runs under libpng's error jump: everything it must free is passed in. */
static bool read_png(png_structp png, png_infop info, BITMAP **out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, INT_MAX, INT_MAX);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!fits_library(w, h))
        return false;
    if (!set_transforms(png, info) || png_get_rowbytes(png, info) != (size_t)w * 4)
        return false;
    *out = create_bitmap_ex(32, (int)w, (int)h);
    if (!*out)
        return false;
    png_read_image(png, (*out)->line);
    return true;
}

BITMAP *load_png_memory(const void *data, size_t size)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
    if (!png)
        return NULL;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, NULL, NULL);
        return NULL;
    }
    PngInput in = {(const uint8_t *)data, size, 0};
    png_set_read_fn(png, &in, read_input);
    BITMAP *bmp = NULL;
    if (!read_png(png, info, &bmp) && bmp) {
        destroy_bitmap(bmp);
        bmp = NULL;
    }
    png_destroy_read_struct(&png, &info, NULL);
    return bmp;
}
