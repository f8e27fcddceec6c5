/*
 * What the decoding process sends the program: a header, then the pixels
 * as 32-bit values, rows top to bottom, then the end of the stream; and
 * how it ends.
 */
#pragma once

#include <cstdint>

struct PixelHeader {
    uint32_t magic;
    int32_t w, h;
};
const uint32_t PIXEL_MAGIC = 0x31786970; /* "pix1" */

/* Exit codes of the decoding process. */
enum { DECODED = 0, REFUSED = 1, TRUNCATED = 2 };
