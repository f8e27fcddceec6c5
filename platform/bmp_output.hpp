/*
 * The library's BMP writer on a destination of the program's own: a
 * PACKFILE that collects the bytes in large blocks and hands each to a
 * platform's write function, so that the file is written only through a
 * handle the program made, and every failed write, the last included, is
 * seen.
 */
#pragma once

#include <allegro.h>

#include <cstddef>

/* Writes all n bytes or returns false. */
typedef bool (*WriteAll)(void *handle, const void *p, size_t n);

/* Write bmp as BMP through write_all; true only if every byte was written. */
bool save_bmp_through(BITMAP *bmp, WriteAll write_all, void *handle);

/* The size of the 24-bit BMP file the library writes for a w x h image. */
long long bmp_file_size(int w, int h);
