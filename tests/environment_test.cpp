// What the caller's process environment may be: closed or broken standard
// descriptors, descriptors left open, signals.  A good run still writes its
// result and ends with 0; nothing of the caller's reaches the decoder.
#include "support.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

namespace {

std::set<std::string> listing(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// `imgresize a.bmp >&- 2>&-`, and output into a pipe whose reader has
// gone (`imgresize a.bmp | head -c 0`): the prompts and the success line
// are lost, the result is not.
TEST(Environment, UnusableStandardOutput)
{
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "output and error closed" : "output reader gone");
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(5, 4));
        RunOptions opt;
        opt.close_output = closed;
        opt.output_reader_gone = !closed;
        RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n7\n", opt);
        EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(5, 4), 3, 7).px);
        EXPECT_EQ(listing(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
    }
}

}  // namespace

namespace {

// The source must be a regular file.  A device, a pipe or a folder under
// an image's name is refused at once, before any prompt, and nothing is
// read from it: /dev/zero never ends, a pipe with no writer never starts.
TEST(Environment, SourceThatIsNotAFile)
{
    struct {
        const char *name;
        const char *what;
    } cases[] = {
        {"zero.bmp", "symlink to /dev/zero"},
        {"null.png", "symlink to /dev/null"},
        {"fifo.bmp", "named pipe with no writer"},
        {"folder.bmp", "folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path p = dir / c.name;
        if (std::string(c.what).rfind("symlink", 0) == 0)
            fs::create_symlink(std::string(c.what).substr(11), p);
        else if (std::string(c.what).rfind("named pipe", 0) == 0)
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        else
            fs::create_directory(p);
        RunOptions opt;
        opt.timeout_seconds = 10;
        RunResult r = run_tool(dir.path, {c.name}, "3\n3\n", opt);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir.path), std::set<std::string>{c.name});
#ifndef IMGRESIZE_SANITIZED
        EXPECT_LT(r.max_rss_kb, 64 << 10) << "peak resident size in kB";
#endif
    }
}

}  // namespace
