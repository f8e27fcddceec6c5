// JPEG through libjpeg-turbo: files made with cjpeg in every sampling and
// coding mode give exactly djpeg's default output; CMYK, 12-bit and
// damaged files are refused; an orientation tag is not applied.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

// A photo-like pattern: smooth colour ramps under a fine texture, so that
// chroma subsampling, quantisation and upsampling all show.
Image texture(int w, int h)
{
    Image img{w, h, std::vector<uint32_t>((size_t)w * h)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t noise = (uint32_t)(x * 7919 + y * 104729) * 2654435761u >> 27;
            uint32_t r = (x * 255 / w + noise) & 255, g = (y * 255 / h + 2 * noise) & 255,
                     b = ((x + y) * 4 + noise * 3) & 255;
            img.px[(size_t)y * w + x] = r << 16 | g << 8 | b;
        }
    return img;
}

void write_ppm(const fs::path &path, const Image &img)
{
    std::string s = "P6\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n255\n";
    for (uint32_t p : img.px)
        s += {(char)(p >> 16), (char)(p >> 8), (char)p};
    write_file(path, s);
}

// Binary PPM or PGM, as djpeg writes them.
Image read_pnm(const fs::path &path)
{
    std::vector<uint8_t> b = read_file(path);
    std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
    char kind = 0;
    int w = 0, h = 0, max = 0, used = 0;
    if (sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &w, &h, &max, &used) != 4 || max != 255) {
        ADD_FAILURE() << "not a PPM or PGM: " << path;
        return Image();
    }
    int n = kind == '6' ? 3 : 1;
    Image img{w, h, std::vector<uint32_t>((size_t)w * h)};
    const uint8_t *p = b.data() + used + 1;
    for (size_t i = 0; i < img.px.size(); i++, p += n)
        img.px[i] = n == 3 ? p[0] << 16 | p[1] << 8 | p[2] : p[0] * 0x010101u;
    return img;
}

// The tool's result at the source's own size; an empty image on failure.
Image tool_at_own_size(const TempDir &dir, const std::string &file, int w, int h)
{
    RunResult r = run_tool(dir.path, {file}, std::to_string(w) + "\n" + std::to_string(h) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompts(w, h) + SUCCESS);
    EXPECT_EQ(r.err, "");
    if (r.status != 0)
        return Image();
    return read_bmp(dir / ("new_" + file));
}

struct CjpegCase {
    const char *name;
    const char *options;
};

void PrintTo(const CjpegCase &c, std::ostream *os) { *os << c.name; }

const CjpegCase cjpeg_cases[] = {
    {"sampling_444", "-sample 1x1"},
    {"sampling_422", "-sample 2x1"},
    {"sampling_420", "-sample 2x2"},
    {"sampling_411", "-sample 4x1"},
    {"sampling_440", "-sample 1x2"},
    {"grey", "-grayscale"},
    {"rgb_coded", "-rgb"},
    {"quality_5_extended", "-quality 5"},
    {"quality_100", "-quality 100 -sample 1x1"},
    {"optimized", "-optimize"},
    {"progressive", "-progressive"},
    {"progressive_420_restart", "-progressive -sample 2x2 -restart 1"},
    {"progressive_grey", "-progressive -grayscale"},
    {"restart_every_row", "-restart 1"},
    {"restart_every_3_blocks", "-restart 3B"},
    {"arithmetic", "-arithmetic"},
    {"arithmetic_progressive_411", "-arithmetic -progressive -sample 4x1"},
    {"smoothed_float_dct", "-smooth 30 -dct float"},
};

class Cjpeg : public testing::TestWithParam<CjpegCase> {};

// Odd sizes, so that the last blocks and MCUs are partial.
TEST_P(Cjpeg, SameAsDjpeg)
{
    const CjpegCase &c = GetParam();
    TempDir dir;
    const int w = 77, h = 53;
    write_ppm(dir / "src.ppm", texture(w, h));
    ASSERT_EQ(shell(std::string("cjpeg ") + c.options + " -outfile " + quoted(dir / "in.jpg") +
                    " " + quoted(dir / "src.ppm")),
              0);
    ASSERT_EQ(shell("djpeg -outfile " + quoted(dir / "ref.pnm") + " " + quoted(dir / "in.jpg")), 0);
    Image want = read_pnm(dir / "ref.pnm");
    Image got = tool_at_own_size(dir, "in.jpg", w, h);
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    size_t differ = 0;
    for (size_t i = 0; i < got.px.size(); i++)
        differ += got.px[i] != want.px[i];
    EXPECT_EQ(differ, 0u) << "pixels unlike djpeg's";
}

INSTANTIATE_TEST_SUITE_P(Modes, Cjpeg, testing::ValuesIn(cjpeg_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The first start-of-frame marker's offset in a JPEG file.
size_t frame_at(const std::vector<uint8_t> &b)
{
    for (size_t i = 2; i + 1 < b.size(); i++)
        if (b[i] == 0xff && (b[i + 1] == 0xc0 || b[i + 1] == 0xc1 || b[i + 1] == 0xc2))
            return i;
    return 0;
}

size_t scan_at(const std::vector<uint8_t> &b)
{
    for (size_t i = 2; i + 1 < b.size(); i++)
        if (b[i] == 0xff && b[i + 1] == 0xda)
            return i;
    return 0;
}

// What djpeg reads only with a warning, or what cannot be given as stored
// without a colour profile, is refused without a prompt.
TEST(Jpeg, CmykTwelveBitAndDamagedFilesAreRefused)
{
    TempDir made;
    write_ppm(made / "src.ppm", texture(40, 30));
    ASSERT_EQ(shell("cjpeg -outfile " + quoted(made / "base.jpg") + " " + quoted(made / "src.ppm")), 0);
    ASSERT_EQ(shell("convert " + quoted(made / "src.ppm") + " -colorspace CMYK " +
                    quoted(made / "cmyk.jpg")), 0);
    std::vector<uint8_t> base = read_file(made / "base.jpg");
    size_t sof = frame_at(base), sos = scan_at(base);
    ASSERT_GT(sof, 0u);
    ASSERT_GT(sos, 0u);

    std::vector<uint8_t> twelve_bit = base;
    twelve_bit[sof + 4] = 12;
    // Half the entropy-coded data, then the end marker the checks look for.
    std::vector<uint8_t> cut(base.begin(), base.begin() + sos + (base.size() - sos) / 2);
    cut.insert(cut.end(), {0xff, 0xd9});
    // A marker that cannot be there in the middle of the data.
    std::vector<uint8_t> corrupt = base;
    corrupt[sos + (base.size() - sos) / 2] = 0xff;
    corrupt[sos + (base.size() - sos) / 2 + 1] = 0xd3;

    struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"CMYK", read_file(made / "cmyk.jpg")},
        {"12-bit", twelve_bit},
        {"data cut short", cut},
        {"corrupt data", corrupt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "in.jpg", c.bytes);
        RunResult r = run_tool(dir.path, {"in.jpg"}, "8\n8\n");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(dir.path), std::set<std::string>{"in.jpg"});
    }
}

// An EXIF orientation of 6 (turn right to view) is not applied: the
// pixels as stored, as djpeg gives them, at the stored width and height.
TEST(Jpeg, OrientationTagIsNotApplied)
{
    TempDir dir;
    write_ppm(dir / "src.ppm", texture(24, 16));
    ASSERT_EQ(shell("cjpeg -outfile " + quoted(dir / "plain.jpg") + " " + quoted(dir / "src.ppm")), 0);
    std::vector<uint8_t> plain = read_file(dir / "plain.jpg");
    // APP1 "Exif": a little-endian TIFF header and one IFD entry,
    // Orientation (0x0112), SHORT, count 1, value 6.
    const uint8_t exif[] = {0xff, 0xe1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,
                            'I', 'I', 42, 0, 8, 0, 0, 0,
                            1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> tagged(plain.begin(), plain.begin() + 2);
    tagged.insert(tagged.end(), exif, exif + sizeof exif);
    tagged.insert(tagged.end(), plain.begin() + 2, plain.end());
    write_file(dir / "in.jpg", tagged);
    ASSERT_EQ(shell("djpeg -outfile " + quoted(dir / "ref.pnm") + " " + quoted(dir / "in.jpg")), 0);
    Image want = read_pnm(dir / "ref.pnm");
    ASSERT_EQ(want.w, 24);
    Image got = tool_at_own_size(dir, "in.jpg", 24, 16);
    EXPECT_EQ(got.px, want.px);
}

}  // namespace
