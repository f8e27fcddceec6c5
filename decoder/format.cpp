/*
 * The image formats: which one a name asks for, and the chain from a
 * format to its check and its palette (one file each under formats/).
 * Bytes in, bytes out: no system calls, no image library.
 */
#include "format.hpp"
#include "formats/formats.hpp"

#include <cstring>
#include <string>

/* The format of a file name's extension, in any letter case. */
Format format_of(const char *path)
{
    static const struct {
        const char *ext;
        Format format;
    } formats[] = {
        {"bmp", FMT_BMP}, {"pcx", FMT_PCX}, {"tga", FMT_TGA}, {"lbm", FMT_LBM},
        {"png", FMT_PNG}, {"jpg", FMT_JPEG}, {"jpeg", FMT_JPEG},
    };
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    const char *dot = strrchr(name, '.');
    if (!dot)
        return FMT_NONE;
    std::string ext(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    for (const auto &f : formats)
        if (ext == f.ext)
            return f.format;
    return FMT_NONE;
}

/* Each format's check and the palette its files store. */
static const struct {
    Format format;
    bool (*check)(Bytes &, Declared &);
    int (*palette)(const Bytes &, Colour *);
} checks[] = {
    {FMT_BMP, check_bmp, bmp_palette},
    {FMT_PCX, check_pcx, pcx_palette},
    {FMT_TGA, check_tga, tga_palette},
    {FMT_LBM, check_lbm, lbm_palette},
    {FMT_PNG, check_png, NULL},  /* decoded straight to 32 bits */
    {FMT_JPEG, check_jpeg, NULL},
};

/* Check what the header declares before any decoder sees the file, and
 * bring the bytes into the form the decoder reads. */
bool check_source(Format format, Bytes &b, Declared &d)
{
    for (const auto &c : checks)
        if (c.format == format)
            return c.check(b, d);
    return false;
}

/* ---- palettes as the files store them ----
 *
 * The library keeps palette entries at 6 bits per channel; the decoding
 * work takes the 8-bit entries from here where they agree with it. */

/* Entries stored as blue, green, red (and a spare byte when stride is 4). */
int bgr_entries(const Bytes &b, size_t at, size_t count, size_t stride, Colour *out)
{
    int n = 0;
    for (; n < 256 && (size_t)n < count && at + stride * n + 3 <= b.size(); n++) {
        const uint8_t *p = b.p + at + stride * n;
        out[n] = {p[2], p[1], p[0]};
    }
    return n;
}

int rgb_entries(const Bytes &b, size_t at, size_t count, Colour *out)
{
    int n = 0;
    for (; n < 256 && (size_t)n < count && at + 3 * n + 3 <= b.size(); n++) {
        const uint8_t *p = b.p + at + 3 * n;
        out[n] = {p[0], p[1], p[2]};
    }
    return n;
}

/* Grey images: the index is the level. */
int grey_ramp(Colour *out)
{
    for (int i = 0; i < 256; i++)
        out[i] = {(uint8_t)i, (uint8_t)i, (uint8_t)i};
    return 256;
}

/* The palette a file stores; returns how many entries were found. */
int file_palette(Format format, const Bytes &b, Colour *out)
{
    for (const auto &c : checks)
        if (c.format == format && c.palette)
            return c.palette(b, out);
    return 0;
}
