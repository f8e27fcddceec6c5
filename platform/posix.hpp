/*
 * Helpers shared by the POSIX platform files.
 */
#pragma once

/* The same open file on a descriptor above standard input, output and
 * error, which are closed; fd itself if it is already above them.  A caller
 * may start the program with those closed, and a pipe or file that lands
 * there would be taken for one of them. */
int above_standard(int fd);
