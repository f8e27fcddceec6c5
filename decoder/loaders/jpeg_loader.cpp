/*
 * JPEG through libjpeg-turbo, with its default decoding (the accurate
 * integer transform, fancy upsampling): the pixels djpeg gives.
 *
 * Baseline, extended, progressive and arithmetic-coded files of 8-bit
 * samples are read; grey is expanded to RGB, RGB-coded files read as RGB.
 * CMYK and YCCK files (which would need a colour profile) and 12-bit files
 * are refused, and so is any file libjpeg warns about (truncated or
 * corrupt data), rather than give what it guessed.  No orientation tag is
 * applied: the pixels as stored.
 */
#include "loaders.hpp"

#include "../format.hpp"

#include <allegro.h>

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

struct JpegErrors {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void on_error(j_common_ptr cinfo)
{
    longjmp(((JpegErrors *)cinfo->err)->jump, 1);
}

/* A warning (level -1) ends the reading too; trace messages are dropped. */
static void on_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        longjmp(((JpegErrors *)cinfo->err)->jump, 1);
}

/* Whole-image buffers (progressive and multi-scan files keep every
 * coefficient, 2 bytes each) may take up to two images' worth of 32-bit
 * pixels beside a little working space; more is an error. */
static long memory_bound(long long w, long long h)
{
    long long bound = 2 * (4 * w * h + 8 * h + 96) + (16LL << 20);
    return bound < LONG_MAX ? (long)bound : LONG_MAX;
}

/* Runs under the error jump: everything it must free is passed in. */
static bool read_jpeg(jpeg_decompress_struct *cinfo, const void *data, size_t size, BITMAP **out)
{
    if (setjmp(((JpegErrors *)cinfo->err)->jump))
        return false;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, (const unsigned char *)data, (unsigned long)size);
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->data_precision != 8 ||
        (cinfo->jpeg_color_space != JCS_GRAYSCALE && cinfo->jpeg_color_space != JCS_YCbCr &&
         cinfo->jpeg_color_space != JCS_RGB))
        return false;
    if (library_order_bgr())
        cinfo->out_color_space = JCS_EXT_BGRX;
    else if (library_order_rgb())
        cinfo->out_color_space = JCS_EXT_RGBX;
    else
        return false;
    cinfo->mem->max_memory_to_use = memory_bound(cinfo->image_width, cinfo->image_height);
    jpeg_start_decompress(cinfo);
    if (!fits_library(cinfo->output_width, cinfo->output_height) ||
        cinfo->output_components != 4)
        return false;
    *out = create_bitmap_ex(32, (int)cinfo->output_width, (int)cinfo->output_height);
    if (!*out)
        return false;
    while (cinfo->output_scanline < cinfo->output_height)
        jpeg_read_scanlines(cinfo, (*out)->line + cinfo->output_scanline,
                            cinfo->output_height - cinfo->output_scanline);
    jpeg_finish_decompress(cinfo);
    return true;
}

BITMAP *load_jpeg_memory(const void *data, size_t size)
{
    if (size > ULONG_MAX)
        return NULL;
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = on_error;
    errors.mgr.emit_message = on_message;
    BITMAP *bmp = NULL;
    if (!read_jpeg(&cinfo, data, size, &bmp) && bmp) {
        destroy_bitmap(bmp);
        bmp = NULL;
    }
    jpeg_destroy_decompress(&cinfo);
    return bmp;
}
