// What the caller's process environment may be: closed or broken standard
// descriptors, descriptors left open, signals.  A good run still writes its
// result and ends with 0; nothing of the caller's reaches the decoder.
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <csignal>

#include <sys/stat.h>

namespace {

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

namespace {

// The text of a /proc file, or "" when it cannot be read (its process
// has ended, say).
std::string proc_text(const std::string &path)
{
    try {
        std::vector<uint8_t> b = read_file(path);
        return std::string(b.begin(), b.end());
    } catch (const std::exception &) {  // the process ended while it was read
        return "";
    }
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status, or "".
std::string status_field(const std::string &pid, const std::string &name)
{
    std::string s = proc_text("/proc/" + pid + "/status");
    size_t at = s.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t start = s.find_first_not_of(" \t", at);
    return s.substr(start, s.find('\n', start) - start);
}

// The processes whose open descriptors include `target`.
std::set<std::string> holders_of(const fs::path &target)
{
    std::set<std::string> pids;
    std::error_code ec;
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const auto &fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec) == target)
                pids.insert(pid);
        }
    }
    return pids;
}

// A descriptor the caller left open on a private file stays open in the
// tool, but never in its decoding process: descriptor 5, and descriptor 500
// under a soft limit of 64 open files where close_range is refused (a
// preload shim installs a filter that refuses it, as container profiles
// and kernels before 5.9 do), also without /proc to list them by (a
// minimal container).  While the tool runs, the test watches for
// its child once that is confined (its system-call filter is on) and looks
// at what the child holds open.  The image is big enough for decoding to
// take a while; the run is repeated until the child has been seen.
TEST(Environment, InheritedDescriptorsDoNotReachTheDecoder)
{
    SKIP_ON_WINDOWS("seccomp and /proc watching");
    struct {
        const char *what;
        int fd;
        long soft_limit;
        bool close_range_refused, no_proc;
    } cases[] = {
        {"descriptor 5", 5, -1, false, false},
        {"descriptor 500 over the soft limit, no close_range", 500, 64, true, false},
        {"descriptor 500 over the soft limit, no close_range, no /proc", 500, 64, true, true},
    };
    TempDir dir;
    write_file(dir / "private.txt", std::string("not for the decoder"));
    write_bmp24(dir / "in.bmp", coord_image(3000, 3000));
    const fs::path secret = fs::canonical(dir / "private.txt");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
#ifdef IMGRESIZE_SANITIZED
        if (c.no_proc)
            continue;  // the sanitizers' run-time needs /proc
#endif
        if (c.no_proc && !can_hide_proc())
            continue;  // no private mount namespace here (needs root)
        bool seen = false;
        std::set<std::string> leaked;
        for (int attempt = 0; attempt < 5 && !seen; attempt++) {
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                while (!done) {
                    std::set<std::string> holders = holders_of(secret);
                    for (const std::string &pid : holders) {
                        // its child, once that has loaded a filter of its own.
                        // The holder's count is read after its children are
                        // listed: a holder that has only just started may
                        // still load a filter (a shim's) before it forks.
                        std::string children =
                            proc_text("/proc/" + pid + "/task/" + pid + "/children");
                        std::string filters = status_field(pid, "Seccomp_filters");
                        std::istringstream in(children);
                        for (std::string child; in >> child;) {
                            std::string child_filters = status_field(child, "Seccomp_filters");
                            if (filters.empty() || child_filters.empty() || child_filters == filters)
                                continue;
                            seen = true;
                            if (holders_of(secret).count(child))
                                leaked.insert(child);
                        }
                    }
                }
            });
            RunOptions opt;
            opt.inherit_file = secret.string();
            opt.inherit_at = c.fd;
            opt.nofile_soft_limit = c.soft_limit;
            opt.hide_proc = c.no_proc;  // from the tool: the test still watches through it
            if (c.close_range_refused)
                opt.preload = shim("no_close_range");
            RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n2\n", opt);
            done = true;
            watcher.join();
            ASSERT_EQ(r.status, 0);
        }
        EXPECT_TRUE(seen) << "the decoding process was never seen confined";
        EXPECT_TRUE(leaked.empty()) << "a confined decoding process held the inherited descriptor";
    }
}

// Once confined, the decoding process can map anonymous memory, but no
// descriptor, nor look up a path (which the file-system rules do not
// cover).  A preload shim has it make one call just before its first
// write to the program: anonymous memory, a memory file it made before the
// filter was loaded, the status of "/".  Only the first run succeeds; the
// others fail without a result.
TEST(Environment, ConfinedDecoderCalls)
{
    SKIP_ON_WINDOWS("seccomp and a preload shim");
    struct {
        const char *call;
        int status;
    } cases[] = {{"map-anonymous", 0}, {"map-file", 255}, {"stat", 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(5, 4));
        RunOptions opt;
        opt.preload = shim("confined_call");
        opt.env = {std::string("IMGRESIZE_CONFINED_CALL=") + c.call};
        RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n2\n", opt);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.status == 0 ? prompts(5, 4) + SUCCESS : "");
        EXPECT_EQ(listing(dir.path).count("new_in.bmp"), c.status == 0 ? 1u : 0u);
    }
}

// The soft and hard values of a "Max ..." line of /proc/<pid>/limits, as
// "soft hard", or "" if there is none.
std::string limit_of(const std::string &pid, const std::string &name)
{
    std::istringstream in(proc_text("/proc/" + pid + "/limits"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0 && line.size() > 26) {
            std::istringstream values(line.substr(26));  // after the name column
            std::string soft, hard;
            values >> soft >> hard;
            return soft + " " + hard;
        }
    return "";
}

// The confined child of a process whose working folder is dir, or "".
std::string confined_child_in(const fs::path &dir)
{
    std::error_code ec;
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            status_field(pid, "Seccomp") != "2")
            continue;
        std::string parent = status_field(pid, "PPid");
        std::error_code link_ec;
        if (!parent.empty() && fs::read_symlink("/proc/" + parent + "/cwd", link_ec) == dir)
            return pid;
    }
    return "";
}

// While it decodes, the decoding process runs under the limits the
// README gives: CPU time 1 s + 1 s per 2 million declared pixels, address
// space file + 3 x image(w, h) + 512 MiB, no file written, no core.  The
// test stops the confined child as soon as it sees it, reads its limits,
// and lets it go on; the run is repeated until the child has been seen.
TEST(Environment, DecodingProcessLimits)
{
    SKIP_ON_WINDOWS("resource limits read from /proc");
    TempDir dir;
    const long long w = 3000, h = 3000;
    write_bmp24(dir / "in.bmp", coord_image((int)w, (int)h));
    const long long file = (long long)fs::file_size(dir / "in.bmp");
    const fs::path folder = fs::canonical(dir.path);
    const std::string cpu = std::to_string(1 + w * h / 2000000);
    const std::string address = std::to_string(file + 3 * (4 * w * h + 8 * h + 96) + (512LL << 20));

    std::string cpu_seen, address_seen, file_size_seen, core_seen;
    for (int attempt = 0; attempt < 5 && cpu_seen.empty(); attempt++) {
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done && cpu_seen.empty()) {
                std::string pid = confined_child_in(folder);
                if (pid.empty() || kill(std::stoi(pid), SIGSTOP) != 0)
                    continue;
                cpu_seen = limit_of(pid, "Max cpu time");
                address_seen = limit_of(pid, "Max address space");
                file_size_seen = limit_of(pid, "Max file size");
                core_seen = limit_of(pid, "Max core file size");
                kill(std::stoi(pid), SIGCONT);
            }
        });
        RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n2\n");
        done = true;
        watcher.join();
        ASSERT_EQ(r.status, 0);
    }
    ASSERT_NE(cpu_seen, "") << "the decoding process was never seen confined";
    EXPECT_EQ(cpu_seen, cpu + " " + cpu);
#ifdef IMGRESIZE_SANITIZED  // the sanitizers' shadow memory needs the address space
    EXPECT_EQ(address_seen, "unlimited unlimited");
#else
    EXPECT_EQ(address_seen, address + " " + address);
#endif
    EXPECT_EQ(file_size_seen, "0 0");
    EXPECT_EQ(core_seen, "0 0");
}

}  // namespace

namespace {

// A PNG with a damaged text chunk makes the PNG library print a warning
// while the image decodes.  With standard output and error a regular file
// under a file-size limit just large enough for the dialogue, the run
// succeeds and the file holds the dialogue only: the decoding process's
// output goes to the null device, never to the caller's files.
TEST(Environment, DecoderWarningsStayOffTheConsole)
{
    TempDir dir, out_dir;
    write_file(dir / "in.bmp", bmp24_bytes(coord_image(5, 4)));
    ASSERT_EQ(shell("convert " + (dir / "in.bmp").string() + " " + (dir / "w.png").string()), 0);
    fs::remove(dir / "in.bmp");
    // a tEXt chunk with a wrong checksum, right after the header chunk
    std::vector<uint8_t> png = read_file(dir / "w.png");
    const uint8_t text[] = {0, 0, 0, 13, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n',
                            't', 0, 'h', 'e', 'l', 'l', 'o', 0xde, 0xad, 0xbe, 0xef};
    png.insert(png.begin() + 33, text, text + sizeof text);
    write_file(dir / "w.png", png);

    const std::string expected = prompts(5, 4) + SUCCESS;
    {
        // Standard error a pipe, as on a console: the decoding process's
        // standard error must be the null device, not the caller's.
        SCOPED_TRACE("standard error a pipe");
        RunResult r = run_tool(dir.path, {"w.png"}, "2\n2\n");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(read_bmp(dir / "new_w.png").px, nearest(coord_image(5, 4), 2, 2).px);
        fs::remove(dir / "new_w.png");
    }
    // Both a file under a file-size limit.  Two guards keep the warning out
    // of a file: the null device, and the decoding process's own file-size
    // limit (0), which would stop the write.  This case fails only when
    // both are gone (and if such a write ended the run); the pipe case
    // above pins the null device alone, DecodingProcessLimits the limit.
    SCOPED_TRACE("standard output and error a limited file");
    RunOptions opt;
    opt.output_file = (out_dir / "console").string();
    opt.fsize_limit = (long)expected.size();
    RunResult r = run_tool(dir.path, {"w.png"}, "2\n2\n", opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    auto console = read_file(out_dir / "console");
    EXPECT_EQ(std::string(console.begin(), console.end()), expected);
    EXPECT_EQ(read_bmp(dir / "new_w.png").px, nearest(coord_image(5, 4), 2, 2).px);
}

// A caller that ignores interrupt, termination or hang-up (nohup, a
// background job) keeps them ignored: the signal arriving at the first
// prompt changes nothing, and the run ends with its result.
TEST(Environment, SignalsTheCallerIgnoresStayIgnored)
{
    SKIP_ON_WINDOWS("POSIX signal dispositions");
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(4, 3));
        RunOptions opt;
        opt.ignored_signals = {sig};
        opt.signal_at_prompt = sig;
        RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n5\n", opt);
        EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, prompts(4, 3) + SUCCESS);
        EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(4, 3), 3, 5).px);
    }
}

// The program is killed just as its decoding process asks to die with it
// (a preload shim kills the parent inside that call), so the request comes
// too late.  The decoding process must see that it has been orphaned and
// end at once: the shim marks any file it opens after that.
TEST(Environment, OrphanedDecodingProcessEndsAtOnce)
{
    SKIP_ON_WINDOWS("a preload shim");
    if (shim("orphan_on_prctl").empty())
        GTEST_SKIP() << "no preload shims in this build";
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 3));
    RunOptions opt;
    opt.preload = shim("orphan_on_prctl");
    RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n5\n", opt);
    EXPECT_EQ(r.signal, SIGKILL) << "the shim did not kill the program";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"in.bmp"})
        << "the orphaned decoding process kept running";
}

}  // namespace

namespace {

// Signals the caller set to be ignored: a service manager or a Python
// parent that ignores SIGCHLD, `nohup imgresize ...` (hang-up ignored, and
// a hang-up arriving), a background job of a script (interrupt ignored,
// and an interrupt for the whole process group arriving).  The signal is
// sent to the tool's process group again and again while the source is
// decoded, then once at the prompt.  Each run ends as a good run.
TEST(Environment, SignalsTheCallerIgnores)
{
    SKIP_ON_WINDOWS("POSIX signal dispositions and process groups");
    struct {
        const char *what;
        int ignored, sent;
    } cases[] = {
        {"SIGCHLD ignored", SIGCHLD, 0},
        {"nohup: hang-up ignored and sent", SIGHUP, SIGHUP},
        {"background job: interrupt ignored and sent", SIGINT, SIGINT},
        {"quit ignored and sent", SIGQUIT, SIGQUIT},
    };
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(2000, 2000));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt;
        opt.ignored_signals = {c.ignored};
        opt.signal_until_prompt = c.sent;
        RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n2\n", opt);
        EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, prompts(2000, 2000) + SUCCESS);
        EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(2000, 2000), 3, 2).px);
        fs::remove(dir / "new_in.bmp");
    }
}

}  // namespace

namespace {

// A minimal container or chroot without /proc: the run is as usual and
// nothing reaches standard error (the image library once ran `ps` to find
// the program's executable, and `ps` complained there), also where the
// unnamed result file cannot be linked by its descriptor (a preload shim
// refuses that, as kernels before 6.10 do for unprivileged callers), so
// that /proc would be the only way to name it.  An IFF bitmap, whose
// decoder reads only by name, needs /proc for that name: it is refused as
// any unreadable source is, silently.
TEST(Environment, NoProc)
{
    SKIP_ON_WINDOWS("mount namespaces");
#ifdef IMGRESIZE_SANITIZED
    GTEST_SKIP() << "the sanitizers' run-time needs /proc";
#endif
    if (!can_hide_proc())
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    struct {
        const char *what, *source;
        bool no_flink;
        int status;
    } cases[] = {
        {"BMP", "in.bmp", false, 0},
        {"BMP, no linking of a descriptor", "in.bmp", true, 0},
        {"IFF bitmap", "in.lbm", false, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(5, 4));
        write_file(dir / "in.lbm", lbm_bytes(coord_image(5, 4), false));
        RunOptions opt;
        opt.hide_proc = true;
        if (c.no_flink)
            opt.preload = shim("no_flink");
        RunResult r = run_tool(dir.path, {c.source}, "2\n3\n", opt);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        std::set<std::string> names = {"in.bmp", "in.lbm"};
        if (c.status == 0) {
            EXPECT_EQ(r.out, prompts(5, 4) + SUCCESS);
            EXPECT_EQ(read_bmp(dir / ("new_" + std::string(c.source))).px,
                      nearest(coord_image(5, 4), 2, 3).px);
            names.insert("new_" + std::string(c.source));
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(listing(dir.path), names);
    }
}

}  // namespace
