/*
 * imgresize: rescale one raster image by nearest-neighbour sampling and
 * write the result as a BMP file named "new_" + the argument.
 *
 *   imgresize photo.bmp
 *
 * The program asks for the new width and height on the console, scales,
 * writes new_photo.bmp, prints a success line and exits 0.  Every failure
 * exits -1 without a message.
 */
#include "decoder/decoder.hpp"
#include "decoder/format.hpp"
#include "platform/platform.hpp"

#include <allegro.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* Run state. */
int W, H;               /* target width and height typed by the user */
int x, y;               /* current target column and row of the walk */
BITMAP *loaded;         /* the source image */
BITMAP *new_one;        /* the target image */
std::string new_name;   /* the output path, "new_" + the argument */

/* Start the library as a plain image toolkit: no display, no input, no
 * sound, so that it works on servers and in containers alike.  It reads no
 * configuration file: none in the working folder, the home folder or
 * beside the program changes what it does, and it never looks for its own
 * executable to find one (without /proc it would run `ps` for that, which
 * prints on standard error). */
static bool start_library(void)
{
    set_config_file("/dev/null");
    set_color_depth(32);
    if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
        return false;
    return true;
}

/* Read one decimal integer as "%d" does: skip white space, take an
 * optional sign and the digits after it, and push back the first character
 * that is not part of the number.  A sign without a digit is consumed, as
 * scanf consumes it, and *v stays as it was, as it does when nothing
 * converts.  A number outside the int range becomes -1 (invalid) rather
 * than whatever a plain "%d" would wrap it to.  Digits are counted, not
 * stored, so an endless number takes no more memory than a short one. */
static void read_size(int *v)
{
    int c;
    do
        c = getchar();
    while (c != EOF && isspace(c));
    bool negative = c == '-';
    if (c == '+' || c == '-')
        c = getchar();
    if (c == EOF || !isdigit(c)) {
        if (c != EOF)
            ungetc(c, stdin);
        return;
    }
    long long n = 0;
    for (; c != EOF && isdigit(c); c = getchar())  /* held just past the int range */
        n = std::min(n * 10 + (c - '0'), (long long)INT_MAX + 2);
    if (c != EOF)
        ungetc(c, stdin);
    if (negative)
        n = -n;
    *v = (n < INT_MIN || n > INT_MAX) ? -1 : (int)n;
}

/* Show the current size, ask for the new one. */
static void ask_size(const char *prompt, int current, int *answer)
{
    printf(prompt, current);
    fflush(stdout);
    read_size(answer);
}

static bool valid_target_size(void)
{
    return fits_library(W, H);
}

/* One target row from one source row.  The source column advances by the
 * whole and the fractional part of w / W, so the walk needs no table of W
 * columns, which for a wide, flat target would be as large as the target.
 * The rows never overlap the counter x, so the compiler may keep it in a
 * register while the row is written. */
static void sample_row(uint32_t *__restrict out, const uint32_t *__restrict in)
{
    const int step = loaded->w / W, rest = loaded->w % W;
    int src_col = 0, frac = 0;  /* src_col * W + frac == w * x */
    for (x = 0; x < W; x++) {
        out[x] = in[src_col];
        src_col += step;
        frac += rest;
        if (frac >= W) {
            frac -= W;
            src_col++;
        }
    }
}

/* Fill new_one from loaded: target pixel (x, y) takes source pixel
 * (w * x / W, h * y / H), rounded down.  Both are 32-bit memory images, so
 * the walk reads and writes their rows through the library's line
 * pointers, row by row to follow the memory layout.  A target row whose
 * source row is the previous target row's is a copy of that row, and when
 * the width stays the same every column is its own source, so a row is a
 * copy of its source row. */
static void scale_image(void)
{
    const bool same_width = W == loaded->w;
    const size_t row_bytes = (size_t)W * 4;
    int prev_src_row = -1;
    for (y = 0; y < H; y++) {
        int src_row = (int)((int64_t)loaded->h * y / H);
        uint32_t *out = (uint32_t *)new_one->line[y];
        const uint32_t *in = (const uint32_t *)loaded->line[src_row];
        if (src_row == prev_src_row)
            memcpy(out, new_one->line[y - 1], row_bytes);
        else if (same_width)
            memcpy(out, in, row_bytes);
        else
            sample_row(out, in);
        prev_src_row = src_row;
    }
}

/* Name the result after the argument, write it and say so. */
static bool save_result(const char *arg)
{
    new_name = std::string("new_") + arg;
    if (!write_result(new_name, new_one))
        return false;
    printf("Creating and saving: success !!\n");
    return true;
}

int main(int argc, char *argv[])
{
    /* process: signals, and on some platforms the decoding process starts
     * here as the same program and never returns */
    prepare_process();

    /* arguments */
    if (argc <= 1)
        return -1;
    argv = utf8_arguments(argc, argv);

    /* library */
    if (!start_library())
        return -1;

    /* source */
    loaded = load_source(argv[1]);
    if (!loaded)
        return -1;

    /* dialogue: both questions are asked before either answer is tested */
    ask_size("\nX Size is: %d , Enter new X size:", loaded->w, &W);
    ask_size("\nY Size is: %d , Enter new Y size:", loaded->h, &H);
    if (!valid_target_size())
        return -1;

    /* target: not cleared, since the walk writes every pixel of it */
    new_one = create_bitmap(W, H);
    if (!new_one)
        return -1;
    prefer_huge_pages(new_one);

    scale_image();

    if (!save_result(argv[1]))
        return -1;

    /* clean up */
    destroy_bitmap(new_one);
    destroy_bitmap(loaded);
    allegro_exit();
    return 0;
}
END_OF_MAIN()
