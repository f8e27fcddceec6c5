/*
 * Loading the source image safely.
 *
 * The library's decoders are not safe on malformed files, so the file is
 * decoded in a separate, isolated process that checks the size its header
 * declares and gives up every right it does not need before the library
 * sees a byte.  The program receives the pixels, checks them against what
 * was announced and holds them in an image of its own.
 */
#pragma once

#include <allegro.h>

#include <cstddef>

/* Decode the source file into a 32-bit image, or NULL: the file is not a
 * regular file, not a format or variant that is read, declares a size
 * beyond the limits, is damaged, or the decoding process failed. */
BITMAP *load_source(const char *path);

/* Take what a decoding process sends, read through read_exact (which reads
 * exactly n bytes or fails): a checked header, exactly the pixels it
 * announces, then the end of the stream.  NULL if any of it is wrong. */
BITMAP *receive_image(bool (*read_exact)(void *channel, void *p, size_t n), void *channel);

/* Take the image a started decoding process sends, then wait for it to
 * end; NULL unless the image is whole and the process ended as having
 * decoded.  Releases d. */
struct Decoding;
BITMAP *collect_image(Decoding *d);
