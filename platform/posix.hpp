/*
 * Helpers shared by the POSIX platform files.
 */
#pragma once

/* The same open file on a descriptor above standard input, output and
 * error, which are closed; fd itself if it is already above them.  A caller
 * may start the program with those closed, and a pipe or file that lands
 * there would be taken for one of them. */
int above_standard(int fd);

#include <cstddef>

/* Read exactly n bytes, or write all n bytes, retrying after signals;
 * false on an error or, reading, the end of the data. */
bool read_all(int fd, void *p, size_t n);
bool write_all(int fd, const void *p, size_t n);

/* Give each signal that the program handles its default action again,
 * leaving ignored signals ignored: for the decoding process, which has
 * nothing of the program's to clean up. */
void default_own_signals(void);
