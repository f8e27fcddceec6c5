// PNG through libpng against PngSuite (tests/pngsuite, with its licence):
// every valid file gives its stored samples, whatever its gamma, colour-
// space or background chunks say; every corrupt file is refused; and no
// value of SCREEN_GAMMA changes a result.  The expected samples are the
// tests' own reading of each file (png_samples.py).
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const fs::path suite = IMGRESIZE_PNGSUITE;

std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

std::vector<fs::path> files_in(const char *folder)
{
    std::vector<fs::path> files;
    for (const std::string &name : listing(suite / folder))
        if (fs::path(name).extension() == ".png")
            files.push_back(suite / folder / name);
    return files;
}

std::vector<fs::path> valid_files()
{
    std::vector<fs::path> files;
    for (const char *folder : {"primary", "16bit", "unused"})
        for (const fs::path &f : files_in(folder))
            files.push_back(f);
    return files;
}

// The samples of every valid file, read once for the whole suite.
class PngSuite : public testing::Test {
protected:
    static TempDir *expected;
    static void SetUpTestSuite()
    {
        expected = new TempDir;
        std::string command = "/usr/bin/python3 " +
                              quoted(fs::path(__FILE__).parent_path() / "png_samples.py") +
                              " " + quoted(expected->path);
        for (const fs::path &f : valid_files())
            command += " " + quoted(f);
        ASSERT_EQ(shell(command), 0);
    }
    static void TearDownTestSuite()
    {
        delete expected;
        expected = nullptr;
    }

    // Runs the tool on the file at its own size, so the result holds
    // exactly the decoded pixels; an empty image if it did not succeed.
    static Image run_at_own_size(const fs::path &file, RunResult *result = nullptr)
    {
        Image want = read_bmp(expected->path / (file.stem().string() + ".bmp"));
        TempDir dir;
        fs::copy_file(file, dir / "in.png");
        std::string size = std::to_string(want.w) + "\n" + std::to_string(want.h) + "\n";
        RunResult r = run_tool(dir.path, {"in.png"}, size);
        if (result)
            *result = r;
        if (r.status != 0 || r.out != prompts(want.w, want.h) + SUCCESS || !r.err.empty())
            return Image();
        return read_bmp(dir / "new_in.png");
    }

    static Image samples(const fs::path &file)
    {
        return read_bmp(expected->path / (file.stem().string() + ".bmp"));
    }
};
TempDir *PngSuite::expected = nullptr;

TEST_F(PngSuite, ValidFilesGiveTheirStoredSamples)
{
    std::vector<fs::path> files = valid_files();
    ASSERT_EQ(files.size(), 160u);
    int exact = 0;
    for (const fs::path &f : files) {
        RunResult r;
        Image got = run_at_own_size(f, &r);
        Image want = samples(f);
        EXPECT_EQ(r.status, 0) << f.filename();
        if (got.w == want.w && got.h == want.h && got.px == want.px)
            exact++;
        else
            ADD_FAILURE() << f.filename() << " does not give its stored samples";
    }
    EXPECT_EQ(exact, 160);
}

TEST_F(PngSuite, CorruptFilesAreRefused)
{
    std::vector<fs::path> files = files_in("corrupt");
    ASSERT_EQ(files.size(), 14u);
    for (const fs::path &f : files) {
        TempDir dir;
        fs::copy_file(f, dir / "in.png");
        RunResult r = run_tool(dir.path, {"in.png"}, "4\n4\n");
        EXPECT_EQ(r.signal, 0) << f.filename();
        EXPECT_EQ(r.status, 255) << f.filename();
        EXPECT_EQ(r.out, "") << f.filename();
        EXPECT_EQ(r.err, "") << f.filename();
        EXPECT_EQ(listing(dir.path), std::set<std::string>{"in.png"}) << f.filename();
    }
}

// Files with gamma 0.35 to 2.5 in grey, true colour and palette, and three
// of the basic files, under values of SCREEN_GAMMA that would move or
// refuse them if anything read it.
TEST_F(PngSuite, ScreenGammaChangesNothing)
{
    const char *names[] = {"g03n0g16", "g03n2c08", "g03n3p04", "g10n0g16", "g10n2c08",
                           "g10n3p04", "g25n0g16", "g25n2c08", "g25n3p04"};
    std::vector<fs::path> files;
    for (const char *n : names)
        files.push_back(suite / "unused" / (std::string(n) + ".png"));
    for (const char *n : {"basn0g08", "basn2c08", "basn3p08"})
        files.push_back(suite / "primary" / (std::string(n) + ".png"));
    int runs = 0;
    for (const char *value : {"1.8", "", "0", "abc"}) {
        setenv("SCREEN_GAMMA", value, 1);
        for (const fs::path &f : files) {
            SCOPED_TRACE(f.filename().string() + " with SCREEN_GAMMA=" + value);
            Image got = run_at_own_size(f);
            Image want = samples(f);
            EXPECT_TRUE(got.w == want.w && got.h == want.h && got.px == want.px);
            runs++;
        }
    }
    unsetenv("SCREEN_GAMMA");
    EXPECT_EQ(runs, 48);
}

}  // namespace
