/*
 * The PNG and JPEG loaders: libpng and libjpeg-turbo bound to the image
 * library's loader form.  Each takes a whole file in memory and returns a
 * 32-bit image of the samples as stored, or NULL for anything it cannot
 * read exactly.  Nothing reaches the console.
 */
#pragma once

#include <cstddef>

struct BITMAP;
struct RGB;

BITMAP *load_png_memory(const void *data, size_t size);
BITMAP *load_jpeg_memory(const void *data, size_t size);

/* The byte order of the library's 32-bit pixels in memory, from its
 * colour shifts: red, green, blue first, or blue, green, red (the two it
 * uses); false from both for any other layout. */
bool library_order_rgb();
bool library_order_bgr();

/* Register both loaders for load_bitmap() under .png, .jpg and .jpeg. */
void register_image_loaders();
