/*
 * The library's pixel layout, and the loaders by file name for
 * load_bitmap(): the whole file is read into memory and handed to the
 * loader of its type.
 */
#include "loaders.hpp"

#include <allegro.h>

#include <climits>
#include <vector>

bool library_order_rgb()
{
    return _rgb_r_shift_32 == 0 && _rgb_g_shift_32 == 8 && _rgb_b_shift_32 == 16;
}

bool library_order_bgr()
{
    return _rgb_r_shift_32 == 16 && _rgb_g_shift_32 == 8 && _rgb_b_shift_32 == 0;
}

static BITMAP *load_named(const char *name, BITMAP *(*load)(const void *, size_t))
{
    uint64_t size = file_size_ex(name);
    if (size == 0 || size > (uint64_t)LONG_MAX)
        return NULL;
    PACKFILE *f = pack_fopen(name, F_READ);
    if (!f)
        return NULL;
    std::vector<unsigned char> bytes((size_t)size);
    long got = pack_fread(bytes.data(), (long)size, f);
    pack_fclose(f);
    return got == (long)size ? load(bytes.data(), bytes.size()) : NULL;
}

static BITMAP *load_png_named(const char *name, RGB *)
{
    return load_named(name, load_png_memory);
}

static BITMAP *load_jpeg_named(const char *name, RGB *)
{
    return load_named(name, load_jpeg_memory);
}

void register_image_loaders()
{
    register_bitmap_file_type("png", load_png_named, NULL);
    register_bitmap_file_type("jpg", load_jpeg_named, NULL);
    register_bitmap_file_type("jpeg", load_jpeg_named, NULL);
}
