// Every source format the tool reads, each made by ImageMagick and checked
// against ImageMagick's own decoding of the same file.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Eight colours whose channels are 0 or 255, in 4 x 4 blocks: exact in any
// palette and almost untouched by JPEG.
Image block_image(int w, int h)
{
    Image img{w, h, std::vector<uint32_t>((size_t)w * h)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int k = (x / 4 + 3 * (y / 4)) % 8;
            img.px[(size_t)y * w + x] = (k & 1 ? 0xff0000 : 0) | (k & 2 ? 0xff00 : 0) | (k & 4 ? 0xff : 0);
        }
    return img;
}

struct FormatCase {
    const char *name;
    const char *file;      // source file name; its extension picks the decoder
    const char *options;   // ImageMagick options for writing it
    bool blocks;           // eight-colour blocks instead of coordinates
    int tolerance;         // largest channel difference allowed
    const char *tool = "convert";  // the writer, which also makes the reference
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

const FormatCase format_cases[] = {
    {"bmp_24bit", "in.bmp", "-type TrueColor BMP3:", false, 0},
    {"bmp_8bit_palette", "in.bmp", "-type Palette BMP3:", true, 0},
    {"pcx_24bit", "in.pcx", "-type TrueColor ", false, 0},
    {"pcx_8bit_palette", "in.pcx", "-type Palette ", true, 0},
    // ImageMagick 6 stores TGA rows top first under a bottom-up header (and
    // reads them back the same way); GraphicsMagick and Pillow follow the
    // header, as the tool does.
    {"tga_24bit", "in.tga", "-type TrueColor ", false, 0, "gm convert"},
    {"tga_8bit_palette", "in.tga", "-type Palette ", true, 0, "gm convert"},
    {"png_24bit", "in.png", "-type TrueColor PNG24:", false, 0},
    {"png_8bit_palette", "in.png", "-type Palette PNG8:", true, 0},
    {"jpeg_jpg", "in.jpg", "-quality 100 ", true, 24},
    {"jpeg_jpeg", "in.jpeg", "-quality 100 ", true, 24},
    {"upper_case_extension", "IN.PNG", "PNG24:", false, 0},
};

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, LoadsAndResizes)
{
    const FormatCase &c = GetParam();
    TempDir dir;
    Image pattern = c.blocks ? block_image(16, 12) : coord_image(16, 12);
    write_bmp24(dir / "pattern.bmp", pattern);
    std::string d = dir.path.string() + "/";
    std::string tool = c.tool;
    ASSERT_EQ(shell(tool + " " + d + "pattern.bmp " + c.options + d + c.file), 0);
    // The writer's own decoding of the fixture is the reference.
    ASSERT_EQ(shell(tool + " " + d + c.file + " -type TrueColor BMP3:" + d + "ref.bmp"), 0);
    Image ref = read_bmp(dir / "ref.bmp");

    RunResult r = run_tool(dir.path, {c.file}, "24\n6\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompts(16, 12) + SUCCESS);
    Image out = read_bmp(dir / ("new_" + std::string(c.file)));
    ASSERT_EQ(out.w, 24);
    ASSERT_EQ(out.h, 6);
    Image want = nearest(ref, 24, 6);
    for (size_t i = 0; i < out.px.size(); i++)
        for (int shift : {0, 8, 16}) {
            int a = (out.px[i] >> shift) & 255, b = (want.px[i] >> shift) & 255;
            ASSERT_LE(std::abs(a - b), c.tolerance) << "pixel " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Table, Formats, testing::ValuesIn(format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Exact palette colours through both layouts, at an odd width: planar rows
// are padded to words, chunky rows to an even count of bytes.
TEST(Formats, LbmChunkyAndPlanar)
{
    for (bool planar : {false, true})
      for (bool compressed : {false, true}) {
        SCOPED_TRACE(std::string(planar ? "ILBM" : "PBM") + (compressed ? " ByteRun1" : ""));
        Image src = coord_image(13, 9);  // colours not 6-bit exact
        TempDir dir;
        write_file(dir / "in.lbm", lbm_bytes(src, planar, compressed));
        RunResult r = run_tool(dir.path, {"in.lbm"}, "20\n7\n");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, prompts(src.w, 9) + SUCCESS);
        EXPECT_EQ(read_bmp(dir / "new_in.lbm").px, nearest(src, 20, 7).px);
    }
}

// The body of an IFF bitmap must hold every row the header declares.  A
// ByteRun1 body is unpacked in the checking step to count what it makes:
// one cut to its first two bytes, and a few hundred bytes of runs under a
// header of 46340 x 11585, are refused at once, without a prompt.
TEST(Formats, LbmBodyShortOfItsRows)
{
    // the size field of the chunk that starts at `at` in the file
    auto set_be32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    struct {
        const char *what;
        bool planar, compressed;
        size_t body;  // bytes of the body kept
    } cases[] = {
        {"ByteRun1 ILBM cut to 2 bytes", true, true, 2},
        {"ByteRun1 PBM cut to 2 bytes", false, true, 2},
        {"ByteRun1 ILBM one byte short", true, true, 0},
        {"uncompressed ILBM one byte short", true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = lbm_bytes(coord_image(40, 20), c.planar, c.compressed);
        size_t at = b.size();
        while (memcmp(&b[at - 4], "BODY", 4) != 0)
            at--;
        size_t full = b.size() - at - 4;  // the body is the last chunk, even-sized
        size_t keep = c.body ? c.body : full - 1;
        b.resize(at + 4 + keep);
        set_be32(b, at, (uint32_t)keep);
        set_be32(b, 4, (uint32_t)(b.size() - 8));
        TempDir dir;
        write_file(dir / "in.lbm", b);
        RunResult r = run_tool(dir.path, {"in.lbm"}, "5\n5\n");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
    }

    // A mask plane follows the bit planes of each row: 16 x 2 pixels in one
    // plane with a mask take 2 words a row, 8 bytes; 4 are not enough.
    {
        std::vector<uint8_t> b = lbm_bytes(coord_image(16, 2), true, false);
        ASSERT_EQ(memcmp(&b[12], "BMHD", 4), 0);
        b[28] = 1;  // planes
        b[29] = 1;  // masking: a mask plane stored
        size_t at = b.size();
        while (memcmp(&b[at - 4], "BODY", 4) != 0)
            at--;
        b.resize(at + 4 + 4);
        set_be32(b, at, 4);
        set_be32(b, 4, (uint32_t)(b.size() - 8));
        TempDir dir;
        write_file(dir / "in.lbm", b);
        RunResult r = run_tool(dir.path, {"in.lbm"}, "5\n5\n");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255) << "a body without room for the mask plane";
        EXPECT_EQ(r.out, "");
    }

    // A huge declared size over a small body of repeat runs.
    std::vector<uint8_t> b = lbm_bytes(coord_image(2, 2), true, true);
    b[20] = 46340 >> 8, b[21] = 46340 & 255, b[22] = 11585 >> 8, b[23] = 11585 & 255;
    size_t at = b.size();
    while (memcmp(&b[at - 4], "BODY", 4) != 0)
        at--;
    b.resize(at + 4);
    for (int i = 0; i < 350; i++)
        b.insert(b.end(), {0x81, 0x00});
    set_be32(b, at, 700);
    set_be32(b, 4, (uint32_t)(b.size() - 8));
    TempDir dir;
    write_file(dir / "in.lbm", b);
    RunOptions opt;
    opt.timeout_seconds = 5;
    RunResult r = run_tool(dir.path, {"in.lbm"}, "5\n5\n", opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
#ifndef IMGRESIZE_SANITIZED
    EXPECT_LT(r.max_rss_kb, 64 << 10) << "peak resident size in kB";
#endif
}

// A 24-bit BMP of 4 x 3 pixels (90 bytes), with the pixel offset set to
// `offset` and cut to `size` bytes.
std::string broken_bmp(uint32_t offset, size_t size)
{
    std::vector<uint8_t> b = bmp24_bytes(coord_image(4, 3));
    for (int i = 0; i < 4; i++)
        b[10 + i] = (uint8_t)(offset >> 8 * i);
    b.resize(size);
    return std::string(b.begin(), b.end());
}

TEST(Formats, UnknownOrBrokenFilesAreRefusedWithoutAPrompt)
{
    struct {
        const char *file;
        std::string bytes;
    } cases[] = {
        {"notes.txt", "hello\n"},
        {"empty.bmp", ""},
        {"text.bmp", "this is not a bitmap at all, just words"},
        {"noext", "BM"},
        {"offset_past_the_end.bmp", broken_bmp(118, 90)},
        {"last_row_missing.bmp", broken_bmp(54, 78)},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / c.file, c.bytes);
        RunResult r = run_tool(dir.path, {c.file}, "2\n2\n");
        EXPECT_EQ(r.signal, 0) << c.file;
        EXPECT_EQ(r.status, 255) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
    }
}

// A header that declares zero width or height is a source that cannot be
// loaded, not an image to resize.
TEST(Formats, ZeroSizedSourceIsRefused)
{
    for (int which : {0, 1}) {
        TempDir dir;
        std::vector<uint8_t> b = bmp24_bytes(coord_image(2, 2));
        b[which ? 22 : 18] = 0;  // width or height field, little-endian
        write_file(dir / "in.bmp", b);
        RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n2\n");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
