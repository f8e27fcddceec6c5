/*
 * The decoding work, in the decoding process: the library's own decoders
 * on the checked bytes, exact palette colours, rows to the program.
 */
#pragma once

#include "format.hpp"

/* Check the source's bytes (named path, for its format), confine the
 * process, decode and send the image; ends the process with DECODED or a
 * failure code, never returns. */
[[noreturn]] void decode_source(const char *path, Bytes &bytes);
