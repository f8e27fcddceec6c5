/*
 * The decoding process and its isolation: one implementation per platform
 * (isolate_linux.cpp, isolate_windows.cpp), the build picking one.
 *
 * The program starts a decoding process for a source file and reads what
 * it sends.  The decoding process obtains the source's bytes, hands them to
 * decode_source() (decode.cpp), which checks them, confines the process
 * with isolation_confine() and decodes, sending rows with isolation_send().
 * Each implementation says at its top what it forbids and why.
 */
#pragma once

#include "format.hpp"

#include <cstddef>
#include <string>

/* ---- the program's side ---- */

struct Decoding;  /* a running decoding process, as the program sees it */

/* Start a decoding process for the source at path; NULL if the source is
 * not a regular file or no process could be started. */
Decoding *isolation_start(const char *path);

/* Read exactly n bytes of what the decoding process sends. */
bool isolation_read(Decoding *d, void *p, size_t n);

/* Close the channel, wait for the process and release d; true if the
 * process ended as having decoded. */
bool isolation_finish(Decoding *d);

/* How the last decoding process ended abnormally (the signal, or the
 * platform's exception code), 0 if it exited. */
extern int decoder_signal;

/* ---- the decoding process's side ---- */

/* Give up every right that decoding the checked source (the declared
 * size, file_bytes long) does not need; by_name when the format's decoder
 * opens its input by name.  Ends the process if that fails. */
void isolation_confine(const Declared &declared, size_t file_bytes, bool by_name);

/* A name by which a decoder that only opens files can read the checked
 * bytes, or "" if there is none. */
std::string isolation_name_for(const Bytes &bytes);

/* Send n bytes to the program; ends the process if that fails. */
void isolation_send(const void *p, size_t n);

/* End the decoding process at once with code, running no exit handlers. */
[[noreturn]] void isolation_quit(int code);
