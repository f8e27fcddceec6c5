/*
 * What the Windows files share: UTF-8 names widened for the system, whole
 * reads and writes on handles, and the check that turns a process started
 * to decode into the decoding process (isolate_windows.cpp).
 */
#pragma once

#include <cstddef>
#include <string>

/* s, UTF-8, as UTF-16; "" when s is empty or not UTF-8. */
std::wstring windows_wide(const std::string &s);

/* Read exactly n bytes from, or write all n bytes to, a file or pipe
 * handle; false on an error or, reading, the end of the data. */
bool windows_read_all(void *handle, void *p, size_t n);
bool windows_write_all(void *handle, const void *p, size_t n);

/* If this process was started by the program as its decoding process
 * (a marker in its start-up information and the two pipes as its standard
 * input and output), decode what arrives and end; otherwise return at once.
 * The program reaches it first thing, through prepare_process(). */
void run_as_decoding_process_if_started_as_one(void);
