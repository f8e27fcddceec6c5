// What only the Windows program has to get right: paths as Windows users
// type them, names beyond ASCII, replacing a result through the system's
// move, and producing exactly the bytes the Linux build produces.
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Every entry of dir, sorted, folders with a trailing '/'.
std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).generic_string() +
                        (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the program in dir with the arguments, its answers on standard
// input, and sends it sig the moment seen() holds: SIGKILL ends it as
// taskkill /F or Task Manager would, SIGINT is Ctrl-C under Wine.  False if
// the run ended first or took longer than a minute.  Returns once the
// process and the decoding process it started (ended with it through their
// job) are gone.
bool kill_when(const fs::path &dir, const std::vector<std::string> &args,
               const std::string &input, int sig, const std::function<bool()> &seen)
{
    std::string bin = tool_path();
    std::vector<std::string> copy = args;
    std::vector<char *> argv{bin.data()};
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(in[0], 0) != 0 || dup2(null_fd, 1) != 1 || dup2(null_fd, 2) != 2 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        close(in[0]);
        close(in[1]);
        unsetenv("DISPLAY");
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    signal(SIGPIPE, SIG_IGN);
    if (write(in[1], input.data(), input.size()) != (ssize_t)input.size())
        ADD_FAILURE() << "the answers were not written";
    close(in[1]);
    bool killed = false;
    for (int i = 0; i < 60000 && !killed; i++) {
        if (seen()) {
            kill(pid, sig);
            killed = true;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (!killed)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return killed;
}

// Waits up to ten seconds (the system closes a killed process's handles a
// little after it is gone) for gone() to hold.
bool eventually(const std::function<bool()> &gone)
{
    for (int i = 0; i < 1000; i++) {
        if (gone())
            return true;
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return gone();
}

// The copies of .lbm sources in the Wine prefix's temporary folders
// (C:\users\NAME\Temp, or AppData\Local\Temp in newer prefixes).
std::set<std::string> lbm_copies()
{
    std::set<std::string> found;
    std::error_code ec;
    fs::path users = fs::path(IMGRESIZE_WINEPREFIX) / "drive_c" / "users";
    for (const auto &user : fs::directory_iterator(users, ec)) {
        for (const fs::path &temp : {user.path() / "Temp", user.path() / "AppData/Local/Temp"}) {
            for (const auto &e : fs::directory_iterator(temp, ec)) {
                std::string name = e.path().filename().string();
                if (name.rfind("imgresize-", 0) == 0 && e.path().extension() == ".lbm")
                    found.insert(e.path().string());
            }
        }
    }
    return found;
}

// The .lbm decoder reads a copy of the checked bytes in the temporary
// folder: however the run ends, the copy goes.  Killed while the copy is
// there, the program leaves none behind; the normal run also removes it.
TEST(WindowsTemporaryFiles, LbmCopyGoesWhenTheRunIsKilled)
{
    TempDir dir;
    Image img;  // 3000 x 2000 in 200 colours, so that decoding takes a while
    img.w = 3000;
    img.h = 2000;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            img.px.push_back(((x / 7 + y / 5) % 200) * 0x010101);
    write_file(dir / "big.lbm", lbm_bytes(img, false));
    std::set<std::string> before = lbm_copies();
    auto new_copies = [&] {
        std::set<std::string> now = lbm_copies(), added;
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                            std::inserter(added, added.end()));
        return added;
    };
    for (int sig : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(kill_when(dir.path, {"big.lbm"}, "", sig, [&] { return !new_copies().empty(); }))
            << "the run ended before its copy of the source was seen";
        EXPECT_TRUE(eventually([&] { return new_copies().empty(); }))
            << "left behind: " << *new_copies().begin();
        EXPECT_EQ(listing(dir.path), (std::set<std::string>{"big.lbm"}));
        before = lbm_copies();  // what one case leaves does not fail the next
    }

    RunResult r = run_tool(dir.path, {"big.lbm"}, "30\n20\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bmp(dir / "new_big.lbm").px, nearest(img, 30, 20).px);
    EXPECT_TRUE(eventually([&] { return new_copies().empty(); }));
}

// Killed while it writes the result, the program leaves neither the
// temporary file beside it nor a result.
TEST(WindowsTemporaryFiles, NoPartialResultWhenKilledWhileWriting)
{
    TempDir dir;
    Image src = coord_image(40, 30);
    write_bmp24(dir / "a.bmp", src);
    auto temporary = [&] {
        for (const std::string &name : listing(dir.path))
            if (name.rfind(".imgresize-", 0) == 0)
                return true;
        return false;
    };
    auto writing = [&] {  // the temporary file has some of the result
        std::error_code ec;
        for (const std::string &name : listing(dir.path))
            if (name.rfind(".imgresize-", 0) == 0 && fs::file_size(dir / name, ec) > 0 && !ec)
                return true;
        return false;
    };
    // A result of 7000 x 7000 pixels (147 MB) takes a while to write.
    for (int sig : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(kill_when(dir.path, {"a.bmp"}, "7000\n7000\n", sig, writing))
            << "the run ended before its temporary file was seen";
        EXPECT_TRUE(eventually([&] { return !temporary(); }));
        EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a.bmp"}));
        for (const std::string &name : listing(dir.path))  // for the next case
            if (name != "a.bmp")
                fs::remove(dir / name);
    }
}

// The source's folder and the result's follow the argument as typed, with
// either separator: "new_" goes in front of the whole argument.  (".\\x"
// would need a folder "new_.", which Windows names "new_": trailing dots
// are dropped.)
TEST(WindowsPaths, ResultBesideTheArgumentAsTyped)
{
    const struct {
        const char *arg;
        const char *source;  // where the source lies (POSIX view)
        const char *result;  // where the result must appear
    } cases[] = {
        {"pics\\cat.bmp", "pics/cat.bmp", "new_pics/cat.bmp"},
        {"pics/cat.bmp", "pics/cat.bmp", "new_pics/cat.bmp"},
        {"a\\b\\c.bmp", "a/b/c.bmp", "new_a/b/c.bmp"},
        {"a/b\\c.bmp", "a/b/c.bmp", "new_a/b/c.bmp"},
    };
    Image src = coord_image(7, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        TempDir dir;
        fs::create_directories((dir / c.source).parent_path());
        fs::create_directories((dir / c.result).parent_path());
        write_bmp24(dir / c.source, src);
        RunResult r = run_tool(dir.path, {c.arg}, "3\n4\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, prompts(7, 5) + SUCCESS);
        Image out = read_bmp(dir / c.result);
        EXPECT_EQ(out.px, nearest(src, 3, 4).px);
    }
}

// The 32-bit program holds the whole source in memory, and so does its
// decoding process: a source of 1.5 GiB loads, one a byte larger is
// refused before any question, as is one of 2 GiB.  The files are sparse
// 1 x 1 BMPs with zeros after the pixels.
TEST(WindowsLimits, SourcesUpToOneAndAHalfGiB)
{
    const uintmax_t most = 3ULL << 29;
    const struct {
        uintmax_t size;
        bool loads;
    } cases[] = {{most, true}, {most + 1, false}, {2ULL << 30, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        TempDir dir;
        Image px = coord_image(1, 1);
        write_bmp24(dir / "big.bmp", px);
        fs::resize_file(dir / "big.bmp", c.size);
        RunOptions opt;
        opt.timeout_seconds = 300;  // 1.5 GiB through Wine's pipes takes a while
        RunResult r = run_tool(dir.path, {"big.bmp"}, "2\n2\n", opt);
        EXPECT_EQ(r.err, "");
        if (c.loads) {
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompts(1, 1) + SUCCESS);
            EXPECT_EQ(read_bmp(dir / "new_big.bmp").px, nearest(px, 2, 2).px);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(listing(dir.path), (std::set<std::string>{"big.bmp"}));
        }
    }
}

// ".\\x.bmp", as PowerShell completes a name, gives "new_.\\x.bmp", which
// Windows reads as "new_\\x.bmp" (a folder name's last dot is dropped): the
// run fails after both questions and leaves nothing, or writes into a
// folder "new_" where there is one, as the README and manual page say.
TEST(WindowsPaths, DotBackslashArgument)
{
    Image src = coord_image(6, 4);
    TempDir dir;
    write_bmp24(dir / "x.bmp", src);
    RunResult r = run_tool(dir.path, {".\\x.bmp"}, "3\n2\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, prompts(6, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"x.bmp"}));

    fs::create_directory(dir / "new_");
    r = run_tool(dir.path, {".\\x.bmp"}, "3\n2\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, prompts(6, 4) + SUCCESS);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"new_/", "new_/x.bmp", "x.bmp"}));
    EXPECT_EQ(read_bmp(dir / "new_" / "x.bmp").px, nearest(src, 3, 2).px);
}

// An argument with a drive letter gives a result name with a colon inside
// ("new_Z:\..."), which Windows cannot create: both questions are asked,
// then the run fails and leaves nothing behind, here or in the source's
// folder.
TEST(WindowsPaths, DriveLetterArgumentFailsCleanly)
{
    TempDir dir, elsewhere;
    write_bmp24(dir / "x.bmp", coord_image(6, 4));
    // Wine shows the root of the Linux file system as drive Z:.
    std::string win = "Z:" + dir.path.string() + "/x.bmp";
    std::replace(win.begin(), win.end(), '/', '\\');
    // From the source's folder, a drive-relative "Z:x.bmp" would give
    // "new_Z:x.bmp", a stream of a file "new_Z" on NTFS: refused as well.
    const struct {
        std::string arg;
        fs::path cwd;
    } cases[] = {{win, dir.path}, {win, elsewhere.path}, {"Z:x.bmp", dir.path}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg + " in " + c.cwd.string());
        std::vector<std::string> before = entries(c.cwd);
        RunResult r = run_tool(c.cwd, {c.arg}, "3\n2\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, prompts(6, 4));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(c.cwd), before);
    }
}

// Names the console code page cannot hold reach the library and the
// result intact.
TEST(WindowsNames, NonAsciiNames)
{
    for (const char *name : {"\xc3\xa9t\xc3\xa9 \xc3\xbc.bmp",       // "été ü.bmp"
                             "\xe7\x94\xbb\xe5\x83\x8f.bmp",           // two CJK letters
                             "\xd0\xba\xd0\xbe\xd1\x82.png"}) {        // Cyrillic, PNG
        SCOPED_TRACE(name);
        TempDir dir;
        Image src = coord_image(5, 3);
        write_bmp24(dir / "plain.bmp", src);
        std::string ext = fs::path(name).extension().string();
        if (ext == ".png")
            ASSERT_EQ(shell("convert " + (dir / "plain.bmp").string() + " PNG24:'" +
                            (dir / name).string() + "'"), 0);
        else
            fs::copy_file(dir / "plain.bmp", dir / name);
        RunResult r = run_tool(dir.path, {name}, "10\n6\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, prompts(5, 3) + SUCCESS);
        EXPECT_EQ(read_bmp(dir / ("new_" + std::string(name))).px, nearest(src, 10, 6).px);
    }
}

// An earlier result is replaced whole; when the result cannot be put in
// its place, what was there stays and no temporary file is left.
TEST(WindowsResult, ReplacesOrKeepsTheEarlierResult)
{
    TempDir dir;
    Image src = coord_image(9, 9);
    write_bmp24(dir / "a.bmp", src);
    write_file(dir / "new_a.bmp", std::string(100000, 'x'));  // longer than the result
    RunResult r = run_tool(dir.path, {"a.bmp"}, "4\n4\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_bmp(dir / "new_a.bmp").px, nearest(src, 4, 4).px);
    EXPECT_EQ(read_file(dir / "new_a.bmp").size(), 54u + 4 * 12);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"a.bmp", "new_a.bmp"}));

    // A folder where the result would go cannot be replaced by a file.
    TempDir dir2;
    write_bmp24(dir2 / "a.bmp", src);
    fs::create_directory(dir2 / "new_a.bmp");
    write_file(dir2 / "new_a.bmp" / "kept", std::string("kept"));
    r = run_tool(dir2.path, {"a.bmp"}, "4\n4\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, prompts(9, 9));
    EXPECT_EQ(entries(dir2.path),
              (std::vector<std::string>{"a.bmp", "new_a.bmp/", "new_a.bmp/kept"}));
}

// The same source gives the same result file, byte for byte, from the
// Linux build and from the Windows build, for each format and variant
// below.  (The hostile corpus is left to the corpus tests: which damaged
// files a decoder survives can differ between the two builds, since a
// decoder's stray writes land elsewhere.)
TEST(WindowsResult, SameBytesAsTheLinuxBuild)
{
#ifndef IMGRESIZE_LINUX_BIN
    GTEST_SKIP() << "no Linux build given (configure with -DIMGRESIZE_LINUX_EXE=...)";
#else
    TempDir dir;
    Image pattern = coord_image(16, 12);
    write_bmp24(dir / "pattern.bmp", pattern);
    std::string d = dir.path.string() + "/";
    const struct {
        const char *file, *command;
    } made[] = {
        {"b24.bmp", "convert pattern.bmp -type TrueColor BMP3:b24.bmp"},
        {"b8.bmp", "convert pattern.bmp -colors 200 -type Palette BMP3:b8.bmp"},
        {"b4.bmp", "convert pattern.bmp -colors 16 -type Palette BMP3:b4.bmp"},
        {"b16.bmp", "convert pattern.bmp -define bmp:subtype=RGB565 BMP:b16.bmp"},
        {"b32.bmp", "convert pattern.bmp -alpha on BMP:b32.bmp"},
        {"p24.pcx", "convert pattern.bmp -type TrueColor p24.pcx"},
        {"p8.pcx", "convert pattern.bmp -colors 200 -type Palette p8.pcx"},
        {"t24.tga", "gm convert pattern.bmp -type TrueColor t24.tga"},
        {"t8.tga", "gm convert pattern.bmp -colors 200 -type Palette t8.tga"},
        {"g24.png", "convert pattern.bmp PNG24:g24.png"},
        {"g8.png", "convert pattern.bmp -colors 200 PNG8:g8.png"},
        {"g48.png", "convert pattern.bmp -depth 16 PNG48:g48.png"},
        {"grey.png", "convert pattern.bmp -colorspace Gray PNG8:grey.png"},
        {"j.jpg", "convert pattern.bmp -quality 90 j.jpg"},
        {"j.jpeg", "convert pattern.bmp -quality 90 -colorspace Gray j.jpeg"},
        {"jp.jpg", "convert pattern.bmp PPM:- | cjpeg -progressive -sample 1x1 -outfile jp.jpg"},
        {"ja.jpg", "convert pattern.bmp PPM:- | cjpeg -arithmetic -sample 4x1 -outfile ja.jpg"},
        {"l.lbm", NULL},   // made below: no common tool writes IFF bitmaps
        {"lc.lbm", NULL},
    };
    write_file(dir / "l.lbm", lbm_bytes(pattern, true));
    write_file(dir / "lc.lbm", lbm_bytes(pattern, false, true));
    for (const auto &m : made) {
        if (m.command) {
            ASSERT_EQ(shell("cd " + d + " && " + m.command + " 2>/dev/null"), 0) << m.command;
        }
        const std::string name = m.file;
        SCOPED_TRACE(name);
        TempDir lin, win;
        fs::copy_file(dir / name, lin / name);
        fs::copy_file(dir / name, win / name);
        RunResult w = run_tool(win.path, {name}, "23\n17\n");
        int l = shell("cd '" + lin.path.string() + "' && printf '23\\n17\\n' | " +
                      IMGRESIZE_LINUX_BIN + " '" + name + "' >/dev/null 2>&1");
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(l, 0);
        if (w.status == 0 && l == 0) {
            EXPECT_EQ(read_file(win / ("new_" + name)), read_file(lin / ("new_" + name)));
        }
    }
#endif
}

}  // namespace
