/*
 * What the program needs of the system beyond the image library and the
 * console: one implementation per platform (posix.cpp, windows.cpp).
 */
#pragma once

#include <allegro.h>

#include <string>

/* Set the process up for a run: signals that must not end it or must
 * clean up first. */
void prepare_process(void);

/* The command-line arguments as UTF-8, whatever the system passes. */
char **utf8_arguments(int argc, char **argv);

/* Write bmp as a BMP file at path, or leave nothing new there: through a
 * file this process created beside it, checked, then moved into place. */
bool write_result(const std::string &path, BITMAP *bmp);
