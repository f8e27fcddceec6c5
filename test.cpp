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
#include <allegro.h>
#include <jpgalleg.h>
#include <loadpng.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Run state. */
int W, H;               /* target width and height typed by the user */
int x, y;               /* current target column and row of the walk */
BITMAP *loaded;         /* the source image */
BITMAP *new_one;        /* the target image */
std::string new_name;   /* the output path, "new_" + the argument */

/* The library sizes a memory image's pixel data in a 32-bit int; no image
 * it holds, its pixels and row table together, may take more. */
static const long long MAX_IMAGE_BYTES = INT_MAX;

/* Start the library as a plain image toolkit: no display, no input, no
 * sound, so that it works on servers and in containers alike. */
static bool start_library(void)
{
    set_color_depth(32);
    if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
        return false;
    return true;
}

/* ------------------------------------------------------------------------
 * Loading the source
 *
 * The library's decoders are not safe on malformed files.  Decoding runs in
 * a child process that reads the file, checks the size its header declares,
 * then gives up every right it does not need (resource limits, file-system
 * access, all system calls but writing to one pipe) before the library
 * decodes the bytes.  The child sends back the width, the height and the
 * pixels as 32-bit values; this process checks what arrives and holds it in
 * an image of its own.  A child that dies, hits a limit or sends anything
 * inconsistent means the source cannot be loaded.
 * ---------------------------------------------------------------------- */

/* What the decoding process sends before the pixels. */
struct PixelHeader {
    uint32_t magic;
    int32_t w, h;
};
static const uint32_t PIXEL_MAGIC = 0x31786970; /* "pix1" */

/* Exit codes of the decoding process. */
enum { DECODED = 0, REFUSED = 1, TRUNCATED = 2 };

/* No image the library can hold comes in a larger file. */
static const uint64_t MAX_SOURCE_BYTES = 4ULL << 30;

/* Image formats and where their decoders find the bytes. */
enum Format { FMT_NONE, FMT_BMP, FMT_PCX, FMT_TGA, FMT_LBM, FMT_PNG, FMT_JPEG };

/* The size a header declares. */
struct Declared {
    long long w, h;
};

/* End the decoding process at once, running no exit handlers (nor a
 * sanitizer's leak check, which the process is no longer allowed to do). */
[[noreturn]] static void quit_decoder(int code)
{
    syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

/* The signal that ended the last decoding process, 0 if none did. */
static int decoder_signal;

static Format format_of(const char *path)
{
    static const struct {
        const char *ext;
        Format format;
    } formats[] = {
        {"bmp", FMT_BMP}, {"pcx", FMT_PCX}, {"tga", FMT_TGA}, {"lbm", FMT_LBM},
        {"png", FMT_PNG}, {"jpg", FMT_JPEG}, {"jpeg", FMT_JPEG},
    };
    const char *ext = get_extension(path);
    for (const auto &f : formats)
        if (strcasecmp(ext, f.ext) == 0)
            return f.format;
    return FMT_NONE;
}

/* The source's bytes: the file mapped into memory, or a rewritten copy. */
struct Bytes {
    const uint8_t *p = nullptr;
    size_t n = 0;
    std::vector<uint8_t> own;

    size_t size() const { return n; }
    uint8_t operator[](size_t i) const { return p[i]; }
    void adopt(std::vector<uint8_t> &v)
    {
        own.swap(v);
        p = own.data();
        n = own.size();
    }
};

/* Map the source, which must be a regular file.  Anything else (a
 * device, a pipe, a folder) is refused before a byte is read: it may never
 * end, or never start.  Opening without blocking keeps a pipe with no
 * writer from holding the run. */
static bool read_source(const char *path, Bytes &bytes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (uint64_t)st.st_size <= MAX_SOURCE_BYTES;
    if (ok && st.st_size > 0) {
        void *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            bytes.p = (const uint8_t *)map;
            bytes.n = (size_t)st.st_size;
        }
    }
    close(fd);
    return ok;
}

/* Bounds-checked readers of header fields. */
static uint32_t le16(const Bytes &b, size_t at)
{
    return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0;
}

static uint32_t le32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? le16(b, at) | le16(b, at + 2) << 16 : 0;
}

static uint32_t be16(const Bytes &b, size_t at)
{
    return at + 2 <= b.size() ? b[at] << 8 | b[at + 1] : 0;
}

static uint32_t be32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? be16(b, at) << 16 | be16(b, at + 2) : 0;
}

static bool has_bytes(const Bytes &b, size_t at, const char *s)
{
    size_t n = strlen(s);
    return at + n <= b.size() && memcmp(b.p + at, s, n) == 0;
}

/* The memory of a w x h library image at 32 bits: the pixels, a pointer
 * to each row, and the image's own record. */
static long long image_bytes(long long w, long long h)
{
    return 4 * w * h + (long long)sizeof(uint8_t *) * h + (long long)sizeof(BITMAP);
}

/* Positive sizes of a 32-bit image that fits MAX_IMAGE_BYTES.  A tall
 * image's row table can be twice its pixels, so it counts too. */
static bool fits_library(long long w, long long h)
{
    return w > 0 && h > 0 && w <= MAX_IMAGE_BYTES / 4 / h && image_bytes(w, h) <= MAX_IMAGE_BYTES;
}

/* Uncompressed pixel data must be in the file. */
static bool data_fits(const Bytes &b, uint64_t offset, uint64_t bytes)
{
    return offset <= b.size() && bytes <= b.size() - offset;
}

/* The library reads BMP info headers of 12 and 40 bytes, rows bottom-up,
 * 1, 4, 8, 24 and 32 bits per pixel, and the pixels right after the colour
 * table, wherever the header says they begin.  Any other file is presented
 * as the 40-byte, bottom-up file with the same pixels, taken from where the
 * header says they begin: 2-bit indexes widened to 4 bits, and 16-bit and
 * bit-field pixels turned into 24-bit ones by one rule, each channel
 * rounded to 8 bits (the library's own 16-bit reading is a level or two
 * off, and cuts wider channels). */

enum { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

/* A BMP's header fields and where its parts lie. */
struct BmpInfo {
    uint32_t header, offset, bpp, compression;
    long long w, h, rows;                   /* h < 0: rows stored top first */
    size_t table_at, entry_bytes, entries;  /* the colour table */
    uint32_t masks[3];                      /* red, green, blue */
};

static bool has_bit_fields(const BmpInfo &i)
{
    return i.compression == BI_BITFIELDS || i.compression == BI_ALPHABITFIELDS;
}

static bool run_length(const BmpInfo &i)
{
    return i.compression == BI_RLE8 || i.compression == BI_RLE4;
}

/* Bytes in a stored row: rows are padded to 4 bytes. */
static uint64_t bmp_row_bytes(long long w, uint32_t bpp)
{
    return ((uint64_t)w * bpp + 31) / 32 * 4;
}

/* The header's fields; false when the header is not one this program reads. */
static bool bmp_info(const Bytes &b, BmpInfo &i)
{
    if (b.size() < 26 || !has_bytes(b, 0, "BM"))
        return false;
    i.offset = le32(b, 10);
    i.header = le32(b, 14);
    i.compression = BI_RGB;
    if (i.header == 12) {
        i.w = le16(b, 18);
        i.h = le16(b, 20);
        i.bpp = le16(b, 24);
    } else if (i.header >= 40 && b.size() >= 14 + 40) {
        i.w = (int32_t)le32(b, 18);
        i.h = (int32_t)le32(b, 22);
        i.bpp = le16(b, 28);
        i.compression = le32(b, 30);
    } else {
        return false;
    }
    i.rows = i.h < 0 ? -i.h : i.h;

    /* Bit-field masks follow a 40-byte header (with an alpha mask when the
     * compression says so) and are inside the longer ones.  The 64-byte
     * header of the other family has none: there 3 means Huffman coding. */
    i.table_at = 14 + i.header;
    i.entry_bytes = i.header == 12 ? 3 : 4;
    i.masks[0] = i.masks[1] = i.masks[2] = 0;
    if (has_bit_fields(i)) {
        if (i.header == 40)
            i.table_at += i.compression == BI_ALPHABITFIELDS ? 16 : 12;
        else if (i.header < 52 || i.header == 64)
            return false;
        if (b.size() < 54 + 12)
            return false;
        for (int k = 0; k < 3; k++)
            i.masks[k] = le32(b, 54 + 4 * k);
    } else if (i.bpp == 16) {  /* plain 16-bit pixels are 5-5-5 */
        i.masks[0] = 0x7c00;
        i.masks[1] = 0x03e0;
        i.masks[2] = 0x001f;
    }

    /* Palette images: the entries the header counts (all when it says 0),
     * as many as there is room for before the pixels. */
    i.entries = 0;
    if (i.bpp <= 8) {
        uint64_t n = i.header == 12 ? 0 : le32(b, 46), all = 1ull << i.bpp;
        if (n == 0 || n > all)
            n = all;
        uint64_t room = i.offset > i.table_at ? (i.offset - i.table_at) / i.entry_bytes : 0;
        i.entries = (size_t)std::min(n, room);
    }
    return true;
}

/* A mask is one run of bits inside the pixel. */
static bool mask_usable(uint32_t mask, uint32_t bpp)
{
    uint32_t run = mask ? mask >> __builtin_ctz(mask) : 0;
    return (run & (run + 1)) == 0 && (bpp == 32 || mask >> bpp == 0);
}

/* Depths and compressions that go together, and masks that can be read. */
static bool bmp_encoding_known(const BmpInfo &i)
{
    switch (i.compression) {
    case BI_RGB:
        return i.bpp == 1 || i.bpp == 2 || i.bpp == 4 || i.bpp == 8 || i.bpp == 16 ||
               i.bpp == 24 || i.bpp == 32;
    case BI_RLE8:
        return i.bpp == 8;
    case BI_RLE4:
        return i.bpp == 4;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        return (i.bpp == 16 || i.bpp == 32) && mask_usable(i.masks[0], i.bpp) &&
               mask_usable(i.masks[1], i.bpp) && mask_usable(i.masks[2], i.bpp);
    }
    return false;
}

static bool check_bmp(const Bytes &b, Declared &d)
{
    BmpInfo i;
    if (!bmp_info(b, i))
        return false;
    d.w = i.w;
    d.h = i.h;
    if (!fits_library(i.w, i.rows) || !bmp_encoding_known(i))
        return false;
    if (i.offset < i.table_at)  /* pixels inside the header or the masks */
        return false;
    if (run_length(i))
        return i.offset < b.size();
    /* Writers may leave out the last row's padding. */
    uint64_t last = ((uint64_t)i.w * i.bpp + 7) / 8;
    return data_fits(b, i.offset, bmp_row_bytes(i.w, i.bpp) * (i.rows - 1) + last);
}

/* Give an uncompressed BMP whose last row lacks its padding the missing
 * bytes, so the decoder never reads past the end. */
static void pad_bmp(Bytes &b)
{
    BmpInfo i;
    if (!bmp_info(b, i) || run_length(i))
        return;
    uint64_t end = i.offset + bmp_row_bytes(i.w, i.bpp) * i.rows;
    if (b.size() < end) {
        std::vector<uint8_t> v(b.p, b.p + b.size());
        v.resize(end, 0);
        b.adopt(v);
    }
}

struct BitField {
    uint32_t mask;
    int shift, bits;
};

static BitField bit_field(uint32_t mask)
{
    BitField f = {mask, 0, 0};
    if (mask) {
        f.shift = __builtin_ctz(mask);
        f.bits = __builtin_popcount(mask);
    }
    return f;
}

/* The 8-bit level of value v of a field of `bits` bits: v * 255 / max,
 * rounded to the nearest level (max is odd, so there is no tie). */
static uint8_t level(uint64_t v, int bits)
{
    if (bits == 0)
        return 0;
    uint64_t max = (1ull << bits) - 1;
    return (uint8_t)((v * 255 + max / 2) / max);
}

/* A channel and, for fields of up to 16 bits, the level of each value. */
struct Channel {
    BitField f;
    std::vector<uint8_t> levels;
};

static Channel channel_of(uint32_t mask)
{
    Channel c = {bit_field(mask), {}};
    if (c.f.bits <= 16) {
        c.levels.resize((size_t)1 << c.f.bits);
        for (size_t v = 0; v < c.levels.size(); v++)
            c.levels[v] = level(v, c.f.bits);
    }
    return c;
}

static uint8_t channel(uint32_t pixel, const Channel &c)
{
    uint32_t v = (pixel & c.f.mask) >> c.f.shift;
    return c.levels.empty() ? level(v, c.f.bits) : c.levels[v];
}

static void put_le16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

static void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put_le16(b, at, v & 0xffff);
    put_le16(b, at + 2, v >> 16);
}

/* One row of 16- or 32-bit bit-field pixels as 24-bit pixels: blue,
 * green, red.  Other bits (alpha, unused) are dropped. */
static void bit_fields_to_24(const uint8_t *p, long long w, uint32_t bpp, const Channel *rgb,
                             uint8_t *q)
{
    for (long long x = 0; x < w; x++, q += 3) {
        uint32_t v = bpp == 16 ? p[2 * x] | p[2 * x + 1] << 8
                               : p[4 * x] | p[4 * x + 1] << 8 | p[4 * x + 2] << 16 |
                                     (uint32_t)p[4 * x + 3] << 24;
        q[0] = channel(v, rgb[2]);
        q[1] = channel(v, rgb[1]);
        q[2] = channel(v, rgb[0]);
    }
}

/* One row of 2-bit indexes as 4-bit ones. */
static void two_bits_to_four(const uint8_t *p, long long w, uint8_t *q)
{
    for (long long x = 0; x < w; x++) {
        uint8_t index = p[x / 4] >> (6 - 2 * (x % 4)) & 3;
        q[x / 2] |= x % 2 ? index : index << 4;
    }
}

/* Some writers end each run-length row of an odd width with one pixel too
 * many, from the padding; the library would carry such pixels into the
 * next row.  Rewrite the RLE8 or RLE4 stream without pixels past the width. */
static void clip_rle_rows(Bytes &b, bool four_bit)
{
    uint32_t offset = le32(b, 10);
    long long w = (int32_t)le32(b, 18);
    std::vector<uint8_t> out(b.p, b.p + offset);
    bool clipped = false;
    long long x = 0;
    size_t at = offset;
    auto emit = [&](std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); };
    while (at + 2 <= b.size()) {
        uint32_t count = b[at], value = b[at + 1];
        if (count > 0) {  /* a run of one index, or two alternating (RLE4) */
            long long keep = std::max(0LL, std::min<long long>(count, w - x));
            if (keep > 0)
                emit({(uint8_t)keep, (uint8_t)value});
            clipped |= keep != count;
            x += count;
            at += 2;
        } else if (value == 0 || value == 1) {  /* end of the row, of the image */
            emit({0, (uint8_t)value});
            x = 0;
            at += 2;
            if (value == 1)
                break;
        } else if (value == 2) {  /* move right and down */
            if (at + 4 > b.size())
                break;
            emit({0, 2, b[at + 2], b[at + 3]});
            x += b[at + 2];
            at += 4;
        } else {  /* indexes as they are, padded to an even count of bytes */
            size_t n = value, bytes = four_bit ? (n + 1) / 2 : n, pad = bytes & 1;
            if (at + 2 + bytes + pad > b.size())
                break;
            long long keep = std::max(0LL, std::min<long long>((long long)n, w - x));
            const uint8_t *p = b.p + at + 2;
            if (keep >= 3) {
                size_t kept = four_bit ? ((size_t)keep + 1) / 2 : (size_t)keep;
                emit({0, (uint8_t)keep});
                out.insert(out.end(), p, p + kept);
                if (kept & 1)
                    out.push_back(0);
            } else if (four_bit) {  /* a run alternating the first two */
                if (keep > 0)
                    emit({(uint8_t)keep, p[0]});
            } else {
                for (long long i = 0; i < keep; i++)
                    emit({1, p[i]});
            }
            clipped |= keep != (long long)n;
            x += (long long)n;
            at += 2 + bytes + pad;
        }
    }
    if (!clipped)
        return;
    out.insert(out.end(), b.p + at, b.p + b.size());  /* whatever follows, as it is */
    put_le32(out, 2, (uint32_t)out.size());
    put_le32(out, 34, (uint32_t)(out.size() - offset));
    b.adopt(out);
}

/* Whether the library reads the file as it is: a header it knows, rows
 * bottom-up, a depth it reads exactly, and the pixels right after the
 * colour table, where it starts reading them. */
static bool library_reads_as_is(const BmpInfo &i)
{
    bool depth = i.bpp != 2 && i.bpp != 16 && !has_bit_fields(i);
    return (i.header == 40 || i.header == 12) && i.h > 0 && depth &&
           i.offset == i.table_at + i.entry_bytes * i.entries;
}

/* The 40-byte, bottom-up file with the same colour table and pixels, the
 * pixels taken from the header's offset; 2-bit indexes become 4-bit ones,
 * 16-bit and bit-field pixels 24-bit ones. */
static void rewrite_bmp(Bytes &b, const BmpInfo &i)
{
    bool fields = i.bpp == 16 || has_bit_fields(i), rle = run_length(i);
    uint32_t bpp = i.bpp == 2 ? 4 : fields ? 24 : i.bpp;
    uint64_t in_row = bmp_row_bytes(i.w, i.bpp), out_row = bmp_row_bytes(i.w, bpp);
    size_t start = 14 + 40 + 4 * i.entries;
    size_t pixel_bytes = rle ? b.size() - i.offset : out_row * i.rows;
    std::vector<uint8_t> n(start + pixel_bytes, 0);

    n[0] = 'B';
    n[1] = 'M';
    put_le32(n, 2, (uint32_t)n.size());
    put_le32(n, 10, (uint32_t)start);
    put_le32(n, 14, 40);
    put_le32(n, 18, (uint32_t)i.w);
    put_le32(n, 22, (uint32_t)i.rows);
    put_le16(n, 26, 1);
    put_le16(n, 28, bpp);
    put_le32(n, 30, rle ? i.compression : (uint32_t)BI_RGB);
    put_le32(n, 34, (uint32_t)pixel_bytes);
    put_le32(n, 46, (uint32_t)i.entries);
    for (size_t k = 0; k < i.entries; k++)  /* blue, green, red, spare */
        memcpy(&n[54 + 4 * k], b.p + i.table_at + i.entry_bytes * k, 3);

    if (rle) {  /* run-length data always runs bottom-up */
        memcpy(&n[start], b.p + i.offset, pixel_bytes);
    } else {  /* complete rows: pad_bmp has run */
        Channel rgb[3] = {channel_of(i.masks[0]), channel_of(i.masks[1]), channel_of(i.masks[2])};
        for (long long y = 0; y < i.rows; y++) {
            const uint8_t *p = b.p + i.offset + (i.h < 0 ? i.rows - 1 - y : y) * in_row;
            uint8_t *q = &n[start + y * out_row];
            if (fields)
                bit_fields_to_24(p, i.w, i.bpp, rgb, q);
            else if (i.bpp == 2)
                two_bits_to_four(p, i.w, q);
            else
                memcpy(q, p, in_row);
        }
    }
    b.adopt(n);
}

static bool normalise_bmp(Bytes &b)
{
    BmpInfo i;
    if (!bmp_info(b, i))
        return false;
    if (i.h < 0 && run_length(i))  /* run-length data always runs bottom-up */
        return false;
    if (!library_reads_as_is(i))
        rewrite_bmp(b, i);
    if (run_length(i))
        clip_rle_rows(b, i.compression == BI_RLE4);
    return true;
}

static bool check_pcx(const Bytes &b, Declared &d)
{
    if (b.size() < 128 || b[0] != 0x0a)
        return false;
    d.w = (long long)le16(b, 8) - le16(b, 4) + 1;
    d.h = (long long)le16(b, 10) - le16(b, 6) + 1;
    if (!fits_library(d.w, d.h))
        return false;
    if (b[2] == 0)  /* uncompressed */
        return data_fits(b, 128, (uint64_t)le16(b, 66) * b[65] * d.h);
    return true;
}

static bool check_tga(const Bytes &b, Declared &d)
{
    if (b.size() < 18)
        return false;
    uint32_t type = b[2], bpp = b[16];
    d.w = le16(b, 12);
    d.h = le16(b, 14);
    if (!fits_library(d.w, d.h))
        return false;
    uint64_t offset = 18 + b[0] + (b[1] ? (uint64_t)le16(b, 5) * ((b[7] + 7) / 8) : 0);
    if (type == 1 || type == 2 || type == 3)
        return data_fits(b, offset, (uint64_t)d.w * d.h * ((bpp + 7) / 8));
    if (type == 9 || type == 10 || type == 11)
        return offset <= b.size();
    return false;
}

/* Does the ByteRun1 stream of n bytes at `at` unpack to at least `need`
 * bytes?  Each code byte c is followed by c + 1 literal bytes (c >= 0) or
 * by one byte repeated 1 - c times (c < 0, -128 being no operation). */
static bool byterun1_holds(const Bytes &b, uint64_t at, uint64_t n, uint64_t need)
{
    uint64_t end = at + n, produced = 0;
    while (produced < need) {
        if (at >= end)
            return false;
        int code = (int8_t)b[at++];
        uint64_t data = code >= 0 ? (uint64_t)code + 1 : code != -128;
        if (end - at < data)
            return false;
        at += data;
        produced += code >= 0 ? (uint64_t)code + 1 : code != -128 ? 1 - code : 0;
    }
    return true;
}

/* IFF: a FORM of chunks; the header chunk BMHD gives the size and the
 * BODY chunk must hold every row, stored (compression 0) or packed with
 * ByteRun1 (compression 1). */
static bool check_lbm(const Bytes &b, Declared &d)
{
    if (!has_bytes(b, 0, "FORM") || !(has_bytes(b, 8, "ILBM") || has_bytes(b, 8, "PBM ")))
        return false;
    bool have_header = false;
    uint32_t planes = 0, masking = 0, compression = 0;
    for (uint64_t at = 12; at + 8 <= b.size();) {
        uint64_t len = be32(b, at + 4);
        if (!data_fits(b, at + 8, len))
            return false;
        if (has_bytes(b, at, "BMHD") && len >= 20) {
            d.w = be16(b, at + 8);
            d.h = be16(b, at + 10);
            planes = b[at + 16];
            masking = b[at + 17];
            compression = b[at + 18];
            have_header = true;
        } else if (has_bytes(b, at, "BODY")) {
            if (!have_header || !fits_library(d.w, d.h))
                return false;
            /* planar rows of whole 16-bit words, or one byte a pixel */
            bool chunky = has_bytes(b, 8, "PBM ");
            uint64_t row = chunky ? (d.w + 1) / 2 * 2
                                  : (d.w + 15) / 16 * 2 * (planes + (masking == 1));
            if (compression == 0)
                return len >= row * d.h;
            return compression == 1 && byterun1_holds(b, at + 8, len, row * d.h);
        }
        at += 8 + len + (len & 1);
    }
    return false;
}

static bool check_png(const Bytes &b, Declared &d)
{
    if (!has_bytes(b, 0, "\x89PNG\r\n\x1a\n") || !has_bytes(b, 12, "IHDR"))
        return false;
    d.w = be32(b, 16);
    d.h = be32(b, 20);
    return fits_library(d.w, d.h);
}

/* The size is in the first start-of-frame marker.  The decoder does not
 * notice missing data, so the image data that starts at the first scan
 * marker must run to an end-of-image marker. */
static bool check_jpeg(const Bytes &b, Declared &d)
{
    if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8)
        return false;
    bool have_size = false;
    for (size_t at = 2; at + 4 <= b.size();) {
        if (b[at] != 0xff)
            return false;
        uint32_t marker = b[at + 1];
        if (marker == 0xff) {
            at++;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        if (marker == 0xd9)
            return false;
        if (marker == 0xda) {
            if (!have_size)
                return false;
            for (size_t i = at + 2; i + 1 < b.size(); i++)
                if (b[i] == 0xff && b[i + 1] == 0xd9)
                    return true;
            return false;
        }
        bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                   marker != 0xcc;
        if (sof && !have_size) {
            if (at + 9 > b.size())
                return false;
            d.h = be16(b, at + 5);
            d.w = be16(b, at + 7);
            if (!fits_library(d.w, d.h))
                return false;
            have_size = true;
        }
        at += 2 + be16(b, at + 2);
    }
    return false;
}

/* Check what the header declares before any decoder sees the file, and
 * bring the bytes into the form the decoder reads. */
static bool check_source(Format format, Bytes &b, Declared &d)
{
    switch (format) {
    case FMT_BMP:
        if (!check_bmp(b, d))
            return false;
        pad_bmp(b);
        return normalise_bmp(b);
    case FMT_PCX:  return check_pcx(b, d);
    case FMT_TGA:  return check_tga(b, d);
    case FMT_LBM:  return check_lbm(b, d);
    case FMT_PNG:  return check_png(b, d);
    case FMT_JPEG: return check_jpeg(b, d);
    case FMT_NONE: break;
    }
    return false;
}

/* The source bytes as the decoders read them.  A decoder that asks for a
 * byte past the end is decoding a truncated file: the process stops. */
struct MemoryFile {
    const uint8_t *data;
    size_t size, pos;
};

static int mem_getc(void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (m->pos >= m->size)
        quit_decoder(TRUNCATED);
    return m->data[m->pos++];
}

static int mem_ungetc(int c, void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (m->pos > 0)
        m->pos--;
    return c;
}

static long mem_fread(void *p, long n, void *f)
{
    MemoryFile *m = (MemoryFile *)f;
    if (n < 0 || (size_t)n > m->size - m->pos)
        quit_decoder(TRUNCATED);
    memcpy(p, m->data + m->pos, (size_t)n);
    m->pos += (size_t)n;
    return n;
}

static int mem_fseek(void *f, int offset)
{
    MemoryFile *m = (MemoryFile *)f;
    if (offset < 0)
        return -1;
    if ((size_t)offset > m->size - m->pos)
        quit_decoder(TRUNCATED);
    m->pos += (size_t)offset;
    return 0;
}

static int mem_feof(void *f) { return ((MemoryFile *)f)->pos >= ((MemoryFile *)f)->size; }
static int mem_ferror(void *) { return 0; }
static int mem_fclose(void *) { return 0; }
static int mem_putc(int, void *) { return EOF; }
static long mem_fwrite(const void *, long, void *) { return 0; }

static const PACKFILE_VTABLE memory_vtable = {
    mem_fclose, mem_getc, mem_ungetc, mem_fread, mem_putc, mem_fwrite,
    mem_fseek, mem_feof, mem_ferror,
};

/* Decode the source bytes with the library, at the file's own depth. */
static BITMAP *decode(Format format, const char *path, const Bytes &bytes, RGB *pal)
{
    if (format == FMT_JPEG)
        return bytes.size() <= INT_MAX ? load_memory_jpg((void *)bytes.p, (int)bytes.size(), pal)
                                       : NULL;
    if (format == FMT_LBM)  /* this decoder reads only by name: the checked copy's */
        return load_lbm(path, pal);
    MemoryFile file = {bytes.p, bytes.size(), 0};
    PACKFILE *f = pack_fopen_vtable(&memory_vtable, &file);
    if (!f)
        return NULL;
    BITMAP *bmp = NULL;
    switch (format) {
    case FMT_BMP: bmp = load_bmp_pf(f, pal); break;
    case FMT_PCX: bmp = load_pcx_pf(f, pal); break;
    case FMT_TGA: bmp = load_tga_pf(f, pal); break;
    case FMT_PNG: bmp = load_png_pf(f, pal); break;
    default: break;
    }
    pack_fclose(f);
    return bmp;
}

/* The library's LBM decoder takes only a file name.  So that it reads the
 * bytes that were checked, and not a file that may have changed since, copy
 * them into a memory file and name that through /proc.  Returns the name,
 * or "" if the copy cannot be made. */
static std::string checked_copy(const Bytes &bytes)
{
    int fd = memfd_create("source", MFD_CLOEXEC);
    if (fd < 0)
        return "";
    for (size_t done = 0; done < bytes.size();) {
        ssize_t k = write(fd, bytes.p + done, bytes.size() - done);
        if (k <= 0) {
            close(fd);
            return "";
        }
        done += (size_t)k;
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

/* ---- the decoding process's restrictions ---- */

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

/* Memory for the file, a decoded copy at up to 4 bytes per pixel with its
 * row table, and the decoders' working space, which for JPEG is another
 * copy; CPU time far beyond what decoding that many pixels takes; no file
 * writing, no core. */
static void limit_resources(const Declared &d, size_t file_bytes)
{
    long long rows = d.h < 0 ? -d.h : d.h;  /* negative for top-down rows */
    uint64_t pixel_bytes = (uint64_t)image_bytes(d.w, rows);
    rlimit cpu;
    cpu.rlim_cur = cpu.rlim_max = 1 + (uint64_t)(d.w * rows) / 2000000;
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    setrlimit(RLIMIT_CORE, &none);
#ifndef UNDER_ASAN  /* the sanitizer's shadow memory needs the address space */
    rlimit as;
    as.rlim_cur = as.rlim_max = (rlim_t)(file_bytes + 3 * pixel_bytes + (512ULL << 20));
    setrlimit(RLIMIT_AS, &as);
#else
    (void)file_bytes;
    (void)pixel_bytes;
#endif
}

/* No file-system access.  The memory file that holds the checked copy of
 * the source is not on a file system these rules cover, so a decoder that
 * opens it by name still can. */
static void restrict_filesystem(void)
{
    long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return;  /* not offered by this kernel; the system-call filter still holds */
    landlock_ruleset_attr attr = {};
    /* Every right of the first version, then linking across folders (2)
     * and truncating (3, bit 14, newer than these headers). */
    attr.handled_access_fs = (1ULL << 13) - 1;
    if (abi >= 2)
        attr.handled_access_fs |= 1ULL << 13;
    if (abi >= 3)
        attr.handled_access_fs |= 1ULL << 14;
    int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0)
        quit_decoder(REFUSED);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        quit_decoder(REFUSED);
    close(ruleset);
}

/* From here on the process may manage its memory, write to the pipe and
 * exit; for the decoder that opens its input by name (the checked copy in
 * memory), also open files for reading and read them: the file-system
 * rules leave it nothing else to open. */
static void filter_system_calls(int out_fd, bool may_open)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        quit_decoder(REFUSED);
    int rc = 0;
    for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
                     SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
                     SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(getpid), SCMP_SYS(gettid)})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    /* memory, but never executable */
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    /* the pipe, and the null device on standard output and error, where a
     * decoder's warnings go */
    for (int fd : {out_fd, 1, 2})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                               SCMP_A0(SCMP_CMP_EQ, (scmp_datum_t)fd));
#ifdef UNDER_ASAN  /* the sanitizer switches stacks around calls that do not return */
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0);
#endif
    if (may_open) {
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY));
        for (int call : {SCMP_SYS(read), SCMP_SYS(lseek), SCMP_SYS(close)})
            rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    }
    if (rc != 0 || seccomp_load(ctx) != 0)
        quit_decoder(REFUSED);
    seccomp_release(ctx);
}

/* ---- sending the pixels ---- */

static void write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        ssize_t k = write(fd, c, n);
        if (k <= 0)
            quit_decoder(REFUSED);
        c += k;
        n -= (size_t)k;
    }
}

/* ---- exact palette colours ----
 *
 * The library keeps palette entries at 6 bits per channel.  Take the 8-bit
 * entries from the file itself, each one only where it agrees with what the
 * library read for that index, so a misread palette can never slip in. */

struct Colour {
    uint8_t r, g, b;
};

/* Entries stored as blue, green, red (and a spare byte when stride is 4). */
static int bgr_entries(const Bytes &b, size_t at, size_t count, size_t stride,
                       Colour *out)
{
    int n = 0;
    for (; n < 256 && (size_t)n < count && at + stride * n + 3 <= b.size(); n++) {
        const uint8_t *p = b.p + at + stride * n;
        out[n] = {p[2], p[1], p[0]};
    }
    return n;
}

static int rgb_entries(const Bytes &b, size_t at, size_t count, Colour *out)
{
    int n = 0;
    for (; n < 256 && (size_t)n < count && at + 3 * n + 3 <= b.size(); n++) {
        const uint8_t *p = b.p + at + 3 * n;
        out[n] = {p[0], p[1], p[2]};
    }
    return n;
}

/* Grey images: the index is the level. */
static int grey_ramp(Colour *out)
{
    for (int i = 0; i < 256; i++)
        out[i] = {(uint8_t)i, (uint8_t)i, (uint8_t)i};
    return 256;
}

/* The palette a file stores; returns how many entries were found. */
static int file_palette(Format format, const Bytes &b, Colour *out)
{
    switch (format) {
    case FMT_BMP: {  /* normalised: after the header, four bytes an entry */
        uint32_t header = le32(b, 14);
        if (header == 12)
            return bgr_entries(b, 26, (le32(b, 10) - 26) / 3, 3, out);
        size_t at = 14 + header + (le32(b, 30) == 3 ? 12 : 0);
        return bgr_entries(b, at, (le32(b, 10) - at) / 4, 4, out);
    }
    case FMT_PCX:  /* 256 entries at the end, after a marker byte */
        if (b.size() >= 128 + 769 && b[b.size() - 769] == 0x0c)
            return rgb_entries(b, b.size() - 768, 256, out);
        return rgb_entries(b, 16, 16, out);
    case FMT_TGA:
        if (b[2] == 3 || b[2] == 11)
            return grey_ramp(out);
        if (b[1] == 1 && (b[7] == 24 || b[7] == 32))
            return bgr_entries(b, 18 + b[0], le16(b, 5), b[7] / 8, out);
        return 0;
    case FMT_PNG:
    case FMT_LBM: {  /* a chunk of entries: PLTE or CMAP */
        bool png = format == FMT_PNG;
        for (size_t at = png ? 8 : 12; at + 8 <= b.size();) {
            uint32_t len = be32(b, png ? at : at + 4);
            const char *name = png ? "PLTE" : "CMAP";
            if (has_bytes(b, png ? at + 4 : at, name))
                return rgb_entries(b, at + 8, len / 3, out);
            at += png ? 12 + (uint64_t)len : 8 + (uint64_t)len + (len & 1);
        }
        return 0;
    }
    case FMT_JPEG:  /* only grey images decode to 8 bits */
        return grey_ramp(out);
    case FMT_NONE:
        break;
    }
    return 0;
}

/* The 32-bit value of each index of an 8-bit decoded image. */
static void palette_colours(Format format, const Bytes &bytes, const RGB *pal,
                            uint32_t *colours)
{
    Colour exact[256];
    int n = file_palette(format, bytes, exact);
    for (int i = 0; i < 256; i++) {
        const RGB &c = pal[i];
        bool agrees = i < n && exact[i].r >> 2 == c.r && exact[i].g >> 2 == c.g &&
                      exact[i].b >> 2 == c.b;
        colours[i] = agrees ? makecol32(exact[i].r, exact[i].g, exact[i].b)
                            : makecol32(_rgb_scale_6[c.r & 63], _rgb_scale_6[c.g & 63],
                                        _rgb_scale_6[c.b & 63]);
    }
}

/* Pixels first .. first + n - 1 of a row as 32-bit values, converted the
 * way the library converts a loaded image to 32 bits. */
static void convert_pixels(BITMAP *bmp, const uint32_t *colours, int row, int first, int n,
                           uint32_t *out)
{
    int depth = bitmap_color_depth(bmp);
    const uint8_t *p = bmp->line[row] + (size_t)first * ((depth + 7) / 8);
    switch (depth) {
    case 8:
        for (int i = 0; i < n; i++)
            out[i] = colours[p[i]];
        break;
    case 15:
        for (int i = 0; i < n; i++) {
            int c = ((const uint16_t *)p)[i];
            out[i] = makecol32(getr15(c), getg15(c), getb15(c));
        }
        break;
    case 16:
        for (int i = 0; i < n; i++) {
            int c = ((const uint16_t *)p)[i];
            out[i] = makecol32(getr16(c), getg16(c), getb16(c));
        }
        break;
    case 24:
        for (int i = 0; i < n; i++, p += 3)
            out[i] = (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
        break;
    case 32:
        memcpy(out, p, (size_t)n * 4);
        break;
    }
}

/* The header, then the rows top to bottom, converted in batches of a
 * megabyte (rows or pieces of a row) so that the pipe is crossed in few,
 * large writes and the batch stays small beside any image. */
static void send_pixels(int fd, BITMAP *bmp, const uint32_t *colours)
{
    PixelHeader header = {PIXEL_MAGIC, bmp->w, bmp->h};
    write_all(fd, &header, sizeof header);
    std::vector<uint32_t> batch(std::min((size_t)1 << 18, (size_t)bmp->w * bmp->h));
    size_t used = 0;
    for (int r = 0; r < bmp->h; r++)
        for (int x = 0; x < bmp->w;) {
            int n = (int)std::min((size_t)(bmp->w - x), batch.size() - used);
            convert_pixels(bmp, colours, r, x, n, &batch[used]);
            used += n;
            x += n;
            if (used == batch.size()) {
                write_all(fd, batch.data(), used * 4);
                used = 0;
            }
        }
    write_all(fd, batch.data(), used * 4);
}

/* Close every descriptor the process inherited but 0 to 2 and the pipe,
 * which moves to 3: whatever the caller left open must not be within the
 * decoder's reach.  Returns the pipe's new number. */
static int close_inherited(int out_fd)
{
    if (out_fd != 3) {
        if (dup2(out_fd, 3) != 3)
            quit_decoder(REFUSED);
        out_fd = 3;
    }
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {  /* kernels before 5.9 */
        rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) != 0)
            quit_decoder(REFUSED);
        for (rlim_t fd = 4; fd < files.rlim_cur && fd < INT_MAX; fd++)
            close((int)fd);
    }
    return out_fd;
}

/* The decoding process: it never returns. */
[[noreturn]] static void run_decoder(const char *path, int out_fd, pid_t parent)
{
    /* Die with the parent; if it has gone already, nobody waits for us. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        quit_decoder(REFUSED);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})  /* the parent's handlers are not for us */
        signal(sig, SIG_DFL);
    /* Nothing it does may reach the console, and a file-size limit must
     * not apply to an inherited standard output that is a file. */
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        quit_decoder(REFUSED);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null_fd, fd);
    if (null_fd > 2)
        close(null_fd);
    out_fd = close_inherited(out_fd);

    Format format = format_of(path);
    Bytes bytes;
    Declared declared = {0, 0};
    if (format == FMT_NONE || !read_source(path, bytes) ||
        !check_source(format, bytes, declared))
        quit_decoder(REFUSED);

    std::string copy;
    if (format == FMT_LBM) {
        copy = checked_copy(bytes);
        if (copy.empty())
            quit_decoder(REFUSED);
        path = copy.c_str();
    }

    limit_resources(declared, bytes.size());
    restrict_filesystem();
    filter_system_calls(out_fd, format == FMT_LBM);

    PALETTE pal = {};  /* entries a decoder does not set stay black */
    set_color_conversion(COLORCONV_NONE);
    BITMAP *bmp = decode(format, path, bytes, pal);
    if (!bmp || bmp->w != declared.w || bmp->h != (declared.h < 0 ? -declared.h : declared.h))
        quit_decoder(REFUSED);
    uint32_t colours[256];
    if (bitmap_color_depth(bmp) == 8)
        palette_colours(format, bytes, pal, colours);
    send_pixels(out_fd, bmp, colours);
    quit_decoder(DECODED);
}

/* ---- receiving the pixels ---- */

static bool read_all(int fd, void *p, size_t n)
{
    char *c = (char *)p;
    while (n > 0) {
        ssize_t k = read(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        c += k;
        n -= (size_t)k;
    }
    return true;
}

/* Large images are filled and read once from end to end: on huge pages
 * that takes a fraction of the page faults. */
static void prefer_huge_pages(BITMAP *bmp)
{
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)bmp->line[0] + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)bmp->line[bmp->h - 1] + (uintptr_t)bmp->w * 4) & ~(page - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
}

/* How many rows from r on follow each other in memory. */
static int contiguous_rows(BITMAP *bmp, int r)
{
    int n = 1;
    while (r + n < bmp->h && bmp->line[r + n] == bmp->line[r] + (size_t)n * bmp->w * 4)
        n++;
    return n;
}

/* Take the image the decoding process sends: a checked header, exactly
 * the pixels it announces, then the end of the stream. */
static BITMAP *receive_pixels(int fd)
{
    PixelHeader header;
    if (!read_all(fd, &header, sizeof header) || header.magic != PIXEL_MAGIC ||
        !fits_library(header.w, header.h))
        return NULL;
    BITMAP *bmp = create_bitmap(header.w, header.h);
    if (!bmp)
        return NULL;
    prefer_huge_pages(bmp);
    for (int r = 0; r < bmp->h;) {
        int n = contiguous_rows(bmp, r);
        if (!read_all(fd, bmp->line[r], (size_t)n * bmp->w * 4)) {
            destroy_bitmap(bmp);
            return NULL;
        }
        r += n;
    }
    char extra;
    if (read(fd, &extra, 1) != 0) {
        destroy_bitmap(bmp);
        return NULL;
    }
    return bmp;
}

/* The same open file on a descriptor above standard input, output and
 * error.  A caller may start the program with those closed, and a pipe or
 * file that lands there would be taken for one of them. */
static int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

/* The image the decoding process pid sends on fd, which is then closed;
 * NULL unless the image is whole and the process ends as having decoded. */
static BITMAP *collect_image(int fd, pid_t pid)
{
    BITMAP *bmp = receive_pixels(fd);
    close(fd);  /* a child still writing now gets EPIPE and stops */

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    decoder_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    bool decoded = WIFEXITED(status) && WEXITSTATUS(status) == DECODED;
    if (bmp && !decoded) {
        destroy_bitmap(bmp);
        bmp = NULL;
    }
    return bmp;
}

/* Decode the source file into a 32-bit image, or NULL. */
static BITMAP *load_source(const char *path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return NULL;
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        close(fds[0]);
        close(fds[1]);
        return NULL;
    }
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  /* fewer round trips; best effort */
    fflush(stdout);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return NULL;
    }
    if (pid == 0) {
        close(fds[0]);
        run_decoder(path, fds[1], parent);
    }
    close(fds[1]);
    return collect_image(fds[0], pid);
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

/* Size of the 24-bit BMP file the library writes for a w x h image. */
static long long bmp_file_size(int w, int h)
{
    long long row = ((long long)w * 3 + 3) / 4 * 4;
    return 54 + row * h;
}

/* ------------------------------------------------------------------------
 * Writing the result
 *
 * The result is written only through a descriptor this process created,
 * never reopened by name: by name, anyone who can write to the folder could
 * swap the name for a symbolic link in between and have another file
 * overwritten.  The file is made unnamed in the result's folder where the
 * file system allows it, and gets a short temporary name only once it is
 * complete; the name is checked to still be that file, then renamed over
 * the result.  A temporary name of fixed length works for every result name
 * the file system accepts.  A signal that ends the run removes it.
 * ---------------------------------------------------------------------- */

/* The folder of the result, and the temporary name in it while there is one. */
static int temp_dir_fd = -1;
static char temp_name[32];
static volatile sig_atomic_t temp_named;

static void remove_temp_and_end(int sig)
{
    if (temp_named)
        unlinkat(temp_dir_fd, temp_name, 0);
    signal(sig, SIG_DFL);
    raise(sig);  /* ends the process by the same signal once this returns */
}

/* Interrupt, termination and hang-up end the run as usual, after removing
 * the temporary file.  A signal the caller chose to ignore stays ignored. */
static void remove_temp_on_signals(void)
{
    struct sigaction sa = {};
    sa.sa_handler = remove_temp_and_end;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, NULL, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, NULL);
    }
}

/* A fresh temporary name: ".imgresize-" and ten random letters. */
static bool pick_temp_name(void)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz012345";
    uint8_t random[10];
    if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random)
        return false;
    char name[sizeof temp_name];
    int n = snprintf(name, sizeof name, ".imgresize-");
    for (uint8_t r : random)
        name[n++] = letters[r & 31];
    name[n] = '\0';
    memcpy(temp_name, name, sizeof name);
    return true;
}

/* Give the unnamed file at fd a temporary name in the folder. */
static bool link_temp(int fd)
{
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!pick_temp_name())
            return false;
        temp_named = 1;
        if (linkat(fd, "", temp_dir_fd, temp_name, AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, proc_path, temp_dir_fd, temp_name, AT_SYMLINK_FOLLOW) == 0)
            return true;
        temp_named = 0;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

/* A new, empty file in the folder for writing, with a new file's usual
 * permissions: unnamed if the file system can, else under a temporary name. */
static int create_temp(void)
{
    int fd = openat(temp_dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0)
        return above_standard(fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!pick_temp_name())
            return -1;
        temp_named = 1;
        fd = openat(temp_dir_fd, temp_name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return above_standard(fd);
        temp_named = 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

/* The library's BMP writer writes through these functions to the
 * descriptor, in large blocks; any failed write, the last one included,
 * marks the file as failed. */
struct OutputFile {
    int fd;
    std::vector<uint8_t> buf;
    size_t used;
    bool failed;
};

static void flush_output(OutputFile *f)
{
    const uint8_t *p = f->buf.data();
    size_t n = f->used;
    while (n > 0 && !f->failed) {
        ssize_t k = write(f->fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            f->failed = true;
        else {
            p += k;
            n -= (size_t)k;
        }
    }
    f->used = 0;
}

static long out_fwrite(const void *p, long n, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    const uint8_t *c = (const uint8_t *)p;
    for (long left = n; left > 0 && !f->failed;) {
        size_t k = std::min((size_t)left, f->buf.size() - f->used);
        memcpy(&f->buf[f->used], c, k);
        f->used += k;
        c += k;
        left -= (long)k;
        if (f->used == f->buf.size())
            flush_output(f);
    }
    return f->failed ? 0 : n;
}

static int out_putc(int c, void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    if (f->used == f->buf.size())
        flush_output(f);
    if (f->failed)
        return EOF;
    f->buf[f->used++] = (uint8_t)c;
    return (uint8_t)c;
}

static int out_fclose(void *userdata)
{
    OutputFile *f = (OutputFile *)userdata;
    flush_output(f);
    return f->failed ? EOF : 0;
}

static int out_ferror(void *userdata) { return ((OutputFile *)userdata)->failed; }
static int out_getc(void *) { return EOF; }
static int out_ungetc(int, void *) { return EOF; }
static long out_fread(void *, long, void *) { return 0; }
static int out_fseek(void *, int) { return -1; }
static int out_feof(void *) { return 0; }

static const PACKFILE_VTABLE output_vtable = {
    out_fclose, out_getc, out_ungetc, out_fread, out_putc, out_fwrite,
    out_fseek, out_feof, out_ferror,
};

/* Write the image as BMP to fd; true only if every byte was written. */
static bool write_bmp_to(int fd, BITMAP *bmp)
{
    OutputFile out = {fd, std::vector<uint8_t>(1 << 20), 0, false};
    PACKFILE *f = pack_fopen_vtable(&output_vtable, &out);
    if (!f)
        return false;
    bool ok = save_bmp_pf(f, bmp, NULL) == 0;
    ok = pack_fclose(f) == 0 && ok && !out.failed;
    struct stat st;  /* and the file is as long as that image's BMP file */
    return ok && fstat(fd, &st) == 0 && st.st_size == bmp_file_size(bmp->w, bmp->h);
}

/* Does name in the result's folder refer to the file written through fd? */
static bool names_file(const char *name, int fd)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 &&
           fstatat(temp_dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

/* Write new_one to path as BMP without ever leaving a partial file there,
 * nor anything else when the write fails. */
static bool write_bmp_atomically(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp_dir_fd = above_standard(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (temp_dir_fd < 0)
        return false;

    int fd = create_temp();
    bool ok = fd >= 0 && write_bmp_to(fd, new_one);
    ok = ok && (temp_named || link_temp(fd));
    ok = ok && names_file(temp_name, fd) &&
         renameat(temp_dir_fd, temp_name, temp_dir_fd, base.c_str()) == 0;
    if (!ok && temp_named)
        unlinkat(temp_dir_fd, temp_name, 0);
    temp_named = 0;
    /* a name swapped between the check and the rename: the file written is
     * gone, so the run has failed */
    ok = ok && names_file(base.c_str(), fd);
    if (fd >= 0)
        close(fd);
    close(temp_dir_fd);
    temp_dir_fd = -1;
    return ok;
}

/* Name the result after the argument, write it and say so. */
static bool save_result(const char *arg)
{
    new_name = std::string("new_") + arg;
    if (!write_bmp_atomically(new_name))
        return false;
    printf("Creating and saving: success !!\n");
    return true;
}

int main(int argc, char *argv[])
{
    /* arguments */
    if (argc <= 1)
        return -1;

    /* a file-size limit must fail the write, not kill the process, and a
     * reader of the console output that has gone must not end the run */
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    remove_temp_on_signals();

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
