// The largest images the tool takes, and what a run at that size costs.
//
// The image library keeps an image's pixels (4 bytes each at 32 bits), a
// pointer per row and a 96-byte record, and sizes the pixels in a 32-bit
// int, so every image, source or target, must fit 2,147,483,647 bytes all
// told: image(w, h) = 4wh + 8h + 96.  A run's peak memory is, per process,
//   the tool:      image(w, h) + image(W, H) + its own few megabytes
//   the decoder:   file + the decoded image at its own depth + 1 MiB
// and the test checks the larger of the two (the peak resident size that
// wait4 reports) against that.  Where the checks rewrite a BMP for the
// decoder, the decoder holds the file and its copy while the copy is made,
// then the copy and the decoded image (see DecoderPeak).
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>

namespace {

const long long RECORD = 96;  // the library's image record, 64-bit systems

long long image_bytes(long long w, long long h) { return 4 * w * h + 8 * h + RECORD; }

const long long TALLEST = (INT_MAX - RECORD) / 12;      // 1 x TALLEST
const long long WIDEST = (INT_MAX - RECORD - 8) / 4;    // WIDEST x 1
const long long BASE_KB = 64 << 10;  // the program and its libraries, generously

// An 8-bit run-length BMP of any declared size whose data is only the
// end-of-bitmap code: 1,080 bytes however large the image.
std::vector<uint8_t> rle8_empty(long long w, long long h)
{
    std::vector<uint8_t> b(14 + 40 + 1024 + 2);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = (uint8_t)(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put32(2, (uint32_t)b.size());
    put32(10, 14 + 40 + 1024);
    put32(14, 40);
    put32(18, (uint32_t)w);
    put32(22, (uint32_t)h);
    b[26] = 1;    // planes
    b[28] = 8;    // bits per pixel
    put32(30, 1); // RLE8
    put32(34, 2);
    put32(46, 256);
    b[b.size() - 2] = 0, b[b.size() - 1] = 1;  // end of bitmap
    return b;
}

// Width and height from a BMP header, without reading the pixels.
std::pair<long long, long long> bmp_size(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t h[26] = {};
    in.read((char *)h, sizeof h);
    auto get32 = [&](int at) { return (int32_t)(h[at] | h[at + 1] << 8 | h[at + 2] << 16 | (uint32_t)h[at + 3] << 24); };
    return {get32(18), get32(22)};
}

void expect_peak_within(const RunResult &r, long long bytes)
{
#ifndef IMGRESIZE_SANITIZED  // the sanitizers' own memory is not the tool's
    EXPECT_LE(r.max_rss_kb, bytes / 1024 + BASE_KB) << "peak resident size in kB";
#else
    (void)r;
    (void)bytes;
#endif
}

// The Windows program is a 32-bit process: an image whose pixels need one
// block of more than 1 GiB may find no room for it in its address space,
// and is then refused cleanly, like any other allocation that fails.
bool may_not_fit_32_bits(long long w, long long h)
{
#ifdef IMGRESIZE_TARGET_WINDOWS
    return 4 * w * h > (1LL << 30);
#else
    (void)w;
    (void)h;
    return false;
#endif
}

// Images of 2 GiB take a while to make and write, more so under the
// sanitizers on a busy machine.
RunOptions slow()
{
    RunOptions opt;
    opt.timeout_seconds = 200;
    return opt;
}

struct Source {
    long long w, h;
};

// The largest tall and wide sources load; one row or column more is
// refused before anything is decoded or asked.
TEST(Limits, LargestSources)
{
    if (sizeof(void *) != 8)
        GTEST_SKIP() << "sizes worked out for 64-bit systems";
    for (Source s : {Source{1, TALLEST}, Source{1, TALLEST + 1}, Source{WIDEST, 1},
                     Source{WIDEST + 1, 1}}) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
        bool fits = image_bytes(s.w, s.h) <= INT_MAX;
        TempDir dir;
        write_file(dir / "in.bmp", rle8_empty(s.w, s.h));
        RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n3\n", slow());
        ASSERT_EQ(r.signal, 0);
        if (fits && r.status == 255 && may_not_fit_32_bits(s.w, s.h)) {
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(dir / "new_in.bmp"));
        } else if (fits) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompts((int)s.w, (int)s.h) + SUCCESS);
            EXPECT_EQ(bmp_size(dir / "new_in.bmp"), std::make_pair(2LL, 3LL));
            expect_peak_within(r, image_bytes(s.w, s.h) + image_bytes(2, 3));
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            expect_peak_within(r, 0);
        }
    }
}

// The largest tall and wide targets are made and written; one row or
// column more is refused after both answers, with nothing written.
TEST(Limits, LargestTargets)
{
    if (sizeof(void *) != 8)
        GTEST_SKIP() << "sizes worked out for 64-bit systems";
    for (Source t : {Source{1, TALLEST}, Source{1, TALLEST + 1}, Source{WIDEST, 1},
                     Source{WIDEST + 1, 1}}) {
        SCOPED_TRACE(std::to_string(t.w) + " x " + std::to_string(t.h));
        bool fits = image_bytes(t.w, t.h) <= INT_MAX;
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(3, 2));
        std::string answers = std::to_string(t.w) + "\n" + std::to_string(t.h) + "\n";
        RunResult r = run_tool(dir.path, {"in.bmp"}, answers, slow());
        ASSERT_EQ(r.signal, 0);
        if (fits && r.status == 255 && may_not_fit_32_bits(t.w, t.h)) {
            EXPECT_EQ(r.out, prompts(3, 2));
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
        } else if (fits) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompts(3, 2) + SUCCESS);
            EXPECT_EQ(bmp_size(dir / "new_in.bmp"), std::make_pair(t.w, t.h));
            EXPECT_EQ((long long)fs::file_size(dir / "new_in.bmp"), 54 + (t.w * 3 + 3) / 4 * 4 * t.h);
            expect_peak_within(r, image_bytes(3, 2) + image_bytes(t.w, t.h));
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, prompts(3, 2));
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
        }
    }
}

// A BMP of w x h at bpp bits: the header (40 bytes, or 124 with the masks
// inside), the masks after a 40-byte header when there are any, and rows of
// arbitrary pixels.
std::vector<uint8_t> bmp_bytes(long long w, long long h, int bpp, int header, bool top_down,
                               std::vector<uint32_t> masks)
{
    size_t row = ((size_t)w * bpp + 31) / 32 * 4;
    size_t offset = 14 + header + (header == 40 ? 4 * masks.size() : 0);
    std::vector<uint8_t> b(offset + row * h);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            b[at + i] = (uint8_t)(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, (uint32_t)b.size(), 4);
    put(10, (uint32_t)offset, 4);
    put(14, header, 4);
    put(18, (uint32_t)w, 4);
    put(22, (uint32_t)(top_down ? -h : h), 4);
    put(26, 1, 2);
    put(28, bpp, 2);
    put(30, masks.empty() ? 0 : 3, 4);  // plain, or bit fields
    put(34, (uint32_t)(row * h), 4);
    for (size_t k = 0; k < masks.size(); k++)
        put(54 + 4 * k, masks[k], 4);
    for (size_t i = offset; i < b.size(); i++)
        b[i] = (uint8_t)(i * 7 + i / 4093);
    return b;
}

// The decoding process's peak memory for a source of F bytes, w x h:
//   B + max(F + C, R + image(w, h)) + 1 MiB
// with C the copy that the checks make for the decoder (0 when the library
// reads the file as it is), R what the decoder reads (C if there is one,
// else F) and B the program's own memory.  The tool itself holds only
// image(w, h) + B here, less than that, so the peak that wait4 reports is
// the decoding process's.
TEST(Limits, DecoderPeak)
{
    SKIP_ON_WINDOWS("the Windows decoding process holds the source its own way");
#ifdef IMGRESIZE_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory is not the tool's";
#endif
    const long long w = 2500, h = 2500, B = 8LL << 20;  // B: the program, with room
    const std::vector<uint32_t> rgb32 = {0xff0000, 0xff00, 0xff}, rgb565 = {0xf800, 0x7e0, 0x1f};
    const long long copy24 = 54 + (w * 3 + 3) / 4 * 4 * h;  // a 40-byte header, 24-bit rows
    struct {
        const char *what;
        int bpp, header;
        bool top_down;
        std::vector<uint32_t> masks;
        long long copy;  // 0: read as it is
    } cases[] = {
        {"24-bit, bottom-up, read as it is", 24, 40, false, {}, 0},
        {"24-bit, top-down", 24, 40, true, {}, copy24},
        {"32-bit bit fields after a 40-byte header", 32, 40, false, rgb32, copy24},
        {"32-bit bit fields in a V5 header", 32, 124, false, rgb32, copy24},
        {"16-bit 5-6-5 bit fields", 16, 40, false, rgb565, copy24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<uint8_t> file = bmp_bytes(w, h, c.bpp, c.header, c.top_down, c.masks);
        write_file(dir / "in.bmp", file);
        RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n3\n");
        ASSERT_EQ(r.signal, 0);
        ASSERT_EQ(r.status, 0);
        long long F = (long long)file.size(), C = c.copy, R = C ? C : F;
        long long formula = B + std::max(F + C, R + image_bytes(w, h)) + (1LL << 20);
        EXPECT_LE(r.max_rss_kb, formula / 1024) << "peak resident size in kB";
    }
}

}  // namespace
