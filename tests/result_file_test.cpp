// The result file: its name, its content, and what a failed write leaves.
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

std::set<std::string> tree(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

TEST(ResultFile, NamingRules)
{
    struct {
        const char *source;       // where the source is made, relative
        const char *argument;     // as typed; "@" stands for the scratch dir
        const char *precreate;    // a directory made before the run, or ""
        const char *result;       // expected result path, relative, or "" for none
    } cases[] = {
        {"cat.bmp", "cat.bmp", "", "new_cat.bmp"},
        {"cat.pcx", "cat.pcx", "", "new_cat.pcx"},
        {"cat.BMP", "cat.BMP", "", "new_cat.BMP"},
        {"pics/cat.bmp", "pics/cat.bmp", "new_pics", "new_pics/cat.bmp"},
        {"pics/cat.bmp", "pics/cat.bmp", "", ""},
        {"pics/cat.bmp", "./pics/cat.bmp", "new_.", ""},
        {"abs/cat.bmp", "@/abs/cat.bmp", "new_@/abs", "new_@/abs/cat.bmp"},
    };
    for (const auto &c : cases) {
        if (std::string(c.precreate) == "new_." &&
            skip_on_windows("a folder named \"new_.\" (Windows drops trailing dots)"))
            continue;
        TempDir dir;
        auto expand = [&](std::string s) {
            if (s.rfind("@", 0) == 0)
                s = dir.path.string() + s.substr(1);
            auto at = s.find("_@");
            if (at != std::string::npos)
                s = s.substr(0, at + 1) + dir.path.string() + s.substr(at + 2);
            return s;
        };
        fs::path source = dir / c.source;
        fs::create_directories(source.parent_path());
        Image src = coord_image(5, 4);
        if (source.extension() == ".pcx") {
            write_bmp24(dir / "tmp.bmp", src);
            ASSERT_EQ(shell("convert " + (dir / "tmp.bmp").string() + " " + source.string()), 0);
            fs::remove(dir / "tmp.bmp");
        } else {
            write_bmp24(source, src);
        }
        if (*c.precreate)
            fs::create_directories(dir / expand(c.precreate));
        std::set<std::string> before = tree(dir.path);

        RunResult r = run_tool(dir.path, {expand(c.argument)}, "3\n2\n");
        SCOPED_TRACE(c.argument);
        if (*c.result) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompts(5, 4) + SUCCESS);
            Image out = read_bmp(dir / expand(c.result));  // BMP data whatever the name
            EXPECT_EQ(out.px, nearest(src, 3, 2).px);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, prompts(5, 4));
            EXPECT_EQ(tree(dir.path), before);
        }
    }
}

// Paths far longer than a fixed 512-byte name buffer would hold.
TEST(ResultFile, LongPaths)
{
    TempDir dir;
    std::string rel;
    for (int i = 0; i < 6; i++)
        rel += std::string(200, 'a' + i) + "/";
    rel += "img.bmp";
    ASSERT_GT(rel.size(), 1200u);
    fs::create_directories((dir / rel).parent_path());
    fs::create_directories((dir / ("new_" + rel)).parent_path());
    write_bmp24(dir / rel, coord_image(3, 3));

    RunResult r = run_tool(dir.path, {rel}, "6\n6\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompts(3, 3) + SUCCESS);
    EXPECT_EQ(read_bmp(dir / ("new_" + rel)).px, nearest(coord_image(3, 3), 6, 6).px);
}

// A write that fails part way, including in the last buffered block,
// leaves neither a partial file nor a damaged earlier result.  The
// 1000 x 1000 result is three of the writer's 1 MiB blocks: the write can
// fail in the first, in a middle one or in the last, and the writer must
// go on taking (and dropping) the bytes after a failure.
TEST(ResultFile, FailedWriteKeepsTheEarlierFile)
{
    SKIP_ON_WINDOWS("RLIMIT_FSIZE");
    const long MiB = 1 << 20;
    struct Case {
        int side;
        long limit;
    };
    auto full = [](int side) { return 54 + 3L * side * side; };  // 24 bits, rows need no padding
    const Case cases[] = {
        {100, 0},        {100, 1000},          {100, 20000},
        {100, full(100) - 100},                {100, full(100) - 1},
        {1000, 0},       {1000, MiB - 1},      {1000, MiB},
        {1000, MiB + 1}, {1000, 2 * MiB + 5},  {1000, full(1000) - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " limit " + std::to_string(c.limit));
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(10, 10));
        write_file(dir / "new_in.bmp", std::string("earlier result"));
        RunOptions opt;
        opt.fsize_limit = c.limit;
        std::string side = std::to_string(c.side);
        RunResult r = run_tool(dir.path, {"in.bmp"}, side + "\n" + side + "\n", opt);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, prompts(10, 10));
        auto kept = read_file(dir / "new_in.bmp");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier result");
        EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
    }
    // With exactly enough room the write succeeds.
    for (int side : {100, 1000}) {
        SCOPED_TRACE(side);
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(10, 10));
        RunOptions opt;
        opt.fsize_limit = full(side);
        std::string s = std::to_string(side);
        EXPECT_EQ(run_tool(dir.path, {"in.bmp"}, s + "\n" + s + "\n", opt).status, 0);
        EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(10, 10), side, side).px);
    }
}

TEST(ResultFile, ReplacesAnEarlierResult)
{
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 4));
    write_file(dir / "new_in.bmp", std::string(100000, 'x'));
    ASSERT_EQ(run_tool(dir.path, {"in.bmp"}, "2\n2\n").status, 0);
    EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(4, 4), 2, 2).px);
    EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
}

TEST(ResultFile, OutputPathIsADirectory)
{
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 4));
    fs::create_directory(dir / "new_in.bmp");
    RunResult r = run_tool(dir.path, {"in.bmp"}, "2\n2\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, prompts(4, 4));
    EXPECT_TRUE(fs::is_directory(dir / "new_in.bmp"));
    EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
}

TEST(ResultFile, PermissionsOfAPlainNewFile)
{
    SKIP_ON_WINDOWS("umask modes");
    for (int mask : {022, 077, 0, 027}) {
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(4, 4));
        RunOptions opt;
        opt.umask = mask;
        ASSERT_EQ(run_tool(dir.path, {"in.bmp"}, "2\n2\n", opt).status, 0);
        struct stat st;
        ASSERT_EQ(stat((dir / "new_in.bmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, (unsigned)(0666 & ~mask)) << "umask " << mask;
    }
}

// Every result name the file system accepts (255 bytes) works, whatever
// the temporary name; a longer one fails cleanly.
TEST(ResultFile, LongestNames)
{
    for (size_t length : {243u, 251u, 252u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        std::string name = std::string(length - 4, 'n') + ".bmp";
        write_bmp24(dir / name, coord_image(4, 3));
        RunResult r = run_tool(dir.path, {name}, "3\n5\n");
        if (length + 4 <= 255) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompts(4, 3) + SUCCESS);
            EXPECT_EQ(read_bmp(dir / ("new_" + name)).px, nearest(coord_image(4, 3), 3, 5).px);
            EXPECT_EQ(tree(dir.path), (std::set<std::string>{name, "new_" + name}));
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, prompts(4, 3));
            EXPECT_EQ(tree(dir.path), std::set<std::string>{name});
        }
    }
}

// A symbolic link at the result's name is replaced by the result, never
// followed: the file it points to stays as it was.
TEST(ResultFile, SymlinkAtTheResultNameIsReplaced)
{
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 3));
    write_file(dir / "victim", std::string("keep me"));
    fs::create_symlink("victim", dir / "new_in.bmp");
    ASSERT_EQ(run_tool(dir.path, {"in.bmp"}, "3\n5\n").status, 0);
    EXPECT_FALSE(fs::is_symlink(dir / "new_in.bmp"));
    EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(4, 3), 3, 5).px);
    auto kept = read_file(dir / "victim");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

// Another user of a shared folder swaps every new name that appears in it
// for a symbolic link to a victim file, as fast as it can.  The tool must
// never write through such a link: the victim stays intact, and a run that
// reports success has a regular file with the right pixels as its result.
// The race is not deterministic; the attacker wins often enough against a
// program that reopens its temporary file by name.
TEST(ResultFile, SwappedTemporaryNameNeverRedirectsTheWrite)
{
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(40, 30));
    const std::string victim_text(20000, 'v');
    write_file(dir / "victim", victim_text);
    const Image want = nearest(coord_image(40, 30), 300, 200);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        alignas(inotify_event) char buf[4096];
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const inotify_event *e = (const inotify_event *)(buf + at);
                at += sizeof(inotify_event) + e->len;
                std::string name = e->len ? e->name : "";
                if (name.empty() || name == "in.bmp" || name == "victim" ||
                    name.rfind("swap", 0) == 0)
                    continue;
                // the link is made under a side name, then renamed over in one step
                std::string side = (dir / ("swap" + name)).string();
                if (symlink((dir / "victim").c_str(), side.c_str()) == 0 &&
                    rename(side.c_str(), (dir / name).c_str()) != 0)
                    unlink(side.c_str());
            }
        }
    });
    for (int run = 0; run < 40; run++) {
        RunResult r = run_tool(dir.path, {"in.bmp"}, "300\n200\n");
        auto kept = read_file(dir / "victim");
        if (std::string(kept.begin(), kept.end()) != victim_text) {
            ADD_FAILURE() << "the victim was overwritten in run " << run;
            break;
        }
        if (r.status == 0) {
            // Read through a descriptor that cannot follow a link: the
            // attacker may swap the final name at any moment, even between
            // a check of the name and a read by name.
            int fd = open((dir / "new_in.bmp").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_bmp("/proc/self/fd/" + std::to_string(fd)).px, want.px) << "run " << run;
            } else {  // the attacker swapped the final name
                EXPECT_TRUE(fd >= 0 || errno == ELOOP) << strerror(errno);
            }
            if (fd >= 0)
                close(fd);
        } else {
            EXPECT_EQ(r.status, 255);
        }
        std::error_code ec;
        fs::remove(dir / "new_in.bmp", ec);
    }
    done = true;
    attacker.join();
    close(watch);
}

// Run the tool on in.bmp with the given answers, standard output on the
// null device and the shims in preload (see shim()) preloaded; returns its
// process id.
pid_t start_tool(const fs::path &dir, const char *answers,
                 const std::string &preload = "")
{
    int in[2];
    if (pipe(in) != 0)
        return -1;
    std::string bin = tool_path();
    std::vector<std::string> env = tool_environment(preload);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core = {0, 0};  // some of the signals sent dump core
        setrlimit(RLIMIT_CORE, &no_core);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null_fd, 1);
        close(in[0]);
        close(in[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        char *argv[] = {bin.data(), (char *)"in.bmp", nullptr};
        execve(bin.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], answers, strlen(answers)) != (ssize_t)strlen(answers))
        ADD_FAILURE() << "answers not written";
    close(in[1]);
    return pid;
}

// Does the process hold a file in dir open, other than the source?
bool writes_in(pid_t pid, const fs::path &dir)
{
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        fs::path target = fs::read_symlink(fd.path(), link_ec);
        if (!link_ec && target.parent_path() == dir && target.filename() != "in.bmp")
            return true;
    }
    return false;
}

// A signal that ends the tool while a large result is being made: the
// tool ends by that signal (or had finished), leaves no temporary file,
// and an earlier result is either untouched or wholly replaced.
// Interrupt, termination and hang-up are sent once during the scaling and
// once during the write, as soon as the tool is seen holding a new file in
// the folder open.  Where the file system has no unnamed files (a preload
// shim refuses O_TMPFILE), the file has its temporary name all through
// the write: there every signal that ends a process and can be caught is
// sent during the write.
TEST(ResultFile, SignalsLeaveNoTemporaryFile)
{
    SKIP_ON_WINDOWS("POSIX signals and /proc (Wine does not turn them into console events)");
    struct Case {
        int sig;
        bool during_write, no_tmpfile;
    };
    std::vector<Case> cases;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        for (bool during_write : {false, true})
            cases.push_back({sig, during_write, false});
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
                    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                    SIGPOLL, SIGPWR, SIGSYS, SIGRTMIN, SIGRTMAX}) {
#ifdef IMGRESIZE_SANITIZED  // the sanitizer's own handlers report these and abort
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)
            continue;
#endif
        cases.push_back({sig, true, true});
    }

    const std::string earlier = "earlier result";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.during_write ? " while writing" : " early") +
                     (c.no_tmpfile ? ", no O_TMPFILE" : ""));
        TempDir dir;
        const fs::path folder = fs::canonical(dir.path);
        write_bmp24(dir / "in.bmp", coord_image(4, 4));
        write_file(dir / "new_in.bmp", earlier);
        pid_t pid =
            start_tool(dir.path, "3000\n3000\n", c.no_tmpfile ? shim("no_tmpfile") : std::string());
        ASSERT_GT(pid, 0);
        bool writing = false, ended = false;
        while (c.during_write && !writing && !ended) {
            writing = writes_in(pid, folder);
            siginfo_t info{};
            ended = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid == pid;
        }
        EXPECT_EQ(writing, c.during_write) << "the write was not caught";
        if (!c.during_write) {
            timespec wait{0, 100000000};
            nanosleep(&wait, nullptr);
        }
        kill(pid, c.sig);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (WIFSIGNALED(ws)) {
            EXPECT_EQ(WTERMSIG(ws), c.sig);
        } else {
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        }
        EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
        auto kept = read_file(dir / "new_in.bmp");
        if (kept.size() == earlier.size())
            EXPECT_EQ(std::string(kept.begin(), kept.end()), earlier);
        else
            EXPECT_EQ(kept.size(), (size_t)(54 + 9000 * 3000));
    }
}

// Preload shims change one call of the tool, to bring about what no test
// can from outside: a rival who wins a race, a file system without
// unnamed files, a signal at the worst moment.
#define SKIP_WITHOUT_SHIMS()                                              \
    do {                                                                  \
        SKIP_ON_WINDOWS("preload shims");                                 \
        if (shim("no_tmpfile").empty())                                   \
            GTEST_SKIP() << "no preload shims in this build";             \
    } while (0)

// A rival swaps the temporary name for a link to another file the moment
// the finished file gets it.  The tool must see that the name is no longer
// its file and rename nothing: the run fails, the earlier result and the
// other file stay as they were.
TEST(ResultFile, NameSwappedAfterLinkingIsNeverRenamed)
{
    SKIP_WITHOUT_SHIMS();
    if (getenv("IMGRESIZE_TEST_PRELOAD"))
        GTEST_SKIP() << "needs unnamed temporary files, which this run refuses";
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 3));
    write_file(dir / "new_in.bmp", std::string("earlier result"));
    write_file(dir / "victim", std::string("keep me"));
    RunOptions opt;
    opt.preload = shim("swap_on_link");
    RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n5\n", opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, prompts(4, 3));
    EXPECT_FALSE(fs::is_symlink(dir / "new_in.bmp"));
    auto kept = read_file(dir / "new_in.bmp");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier result");
    auto victim = read_file(dir / "victim");
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
    EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp", "victim"}));
}

// Without unnamed files the tool creates a named temporary file, which
// must be new: a hard link a rival planted at that name (here, having
// guessed it) is never written through.  The tool picks another name.
TEST(ResultFile, NamedTemporaryFileIsAlwaysNew)
{
    SKIP_WITHOUT_SHIMS();
    TempDir dir;
    write_bmp24(dir / "in.bmp", coord_image(4, 3));
    write_file(dir / "victim", std::string("keep me"));
    RunOptions opt;
    opt.preload = shim("no_tmpfile");
    RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n5\n", opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, prompts(4, 3) + SUCCESS);
    EXPECT_EQ(read_bmp(dir / "new_in.bmp").px, nearest(coord_image(4, 3), 3, 5).px);
    auto victim = read_file(dir / "victim");
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
    // the rival's link stays where it was planted, and nothing else is left
    std::set<std::string> names = tree(dir.path);
    std::string planted;
    for (const std::string &name : names)
        if (name.rfind(".imgresize-", 0) == 0)
            planted = name;
    EXPECT_NE(planted, "") << "no link was planted";
    names.erase(planted);
    EXPECT_EQ(names, (std::set<std::string>{"in.bmp", "new_in.bmp", "victim"}));
}

// Termination arrives just before the finished file would be renamed over
// the result, while it has its temporary name: the tool ends by the
// signal, the temporary name is gone and the earlier result is kept.
TEST(ResultFile, TerminationBeforeTheRenameLeavesNothing)
{
    SKIP_WITHOUT_SHIMS();
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "with an earlier result" : "without one");
        TempDir dir;
        write_bmp24(dir / "in.bmp", coord_image(4, 3));
        if (earlier)
            write_file(dir / "new_in.bmp", std::string("earlier result"));
        RunOptions opt;
        opt.preload = shim("signal_on_rename");
        RunResult r = run_tool(dir.path, {"in.bmp"}, "3\n5\n", opt);
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_EQ(r.out, prompts(4, 3));
        if (earlier) {
            auto kept = read_file(dir / "new_in.bmp");
            EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier result");
            EXPECT_EQ(tree(dir.path), (std::set<std::string>{"in.bmp", "new_in.bmp"}));
        } else {
            EXPECT_EQ(tree(dir.path), std::set<std::string>{"in.bmp"});
        }
    }
}

}  // namespace
