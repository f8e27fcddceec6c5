/*
 * Test helpers that run the resizing tool as a child process and build or check its image files
 * without the image library under test. run_tool takes its environment from tool_environment and
 * sets up the child's descriptors, limits, signals and directory between fork and execve. In the
 * parent it feeds standard input and drains standard output and error with poll until both close
 * or a deadline passes, then reaps the child for its exit status, signal and peak memory.
 * coord_image, the BMP writer and reader, and nearest form the expected-result side: each source
 * pixel carries its own coordinates, so a read-back output compared with nearest shows which
 * source pixel landed where.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The Windows program prints through the C runtime in text mode, which
// writes each line break as CR LF, as every Windows console program does.
#ifdef IMGRESIZE_TARGET_WINDOWS
const char *const NEWLINE = "\r\n";
#else
const char *const NEWLINE = "\n";
#endif

// SUCCESS points into this string's buffer, so the string is defined first and is never modified
// afterwards.
const std::string SUCCESS_LINE = std::string("Creating and saving: success !!") + NEWLINE;
const char *const SUCCESS = SUCCESS_LINE.c_str();

// For example, prompt('X', 640) gives NEWLINE + "X Size is: 640 , Enter new X size:". There is no
// line break after the colon, because the user's answer follows on the same line.
std::string prompt(char axis, int size)
{
    return NEWLINE + std::string(1, axis) + " Size is: " + std::to_string(size) +
           " , Enter new " + axis + " size:";
}

std::string prompts(int w, int h)
{
    return prompt('X', w) + prompt('Y', h);
}

bool skip_on_windows(const char *why)
{
#ifdef IMGRESIZE_TARGET_WINDOWS
    std::printf("skipped for the Windows program (POSIX only): %s\n", why);
    return true;
#else
    (void)why;
    return false;
#endif
}

// IMGRESIZE_BIN is supplied at build time.
std::string tool_path() { return IMGRESIZE_BIN; }

std::string shim(const std::string &name)
{
#ifdef IMGRESIZE_SHIMS
    // Builds a path such as <IMGRESIZE_SHIMS>/no_tmpfile.so. The name is used unchecked, so a
    // missing shim only shows up when the loader fails to find it.
    return std::string(IMGRESIZE_SHIMS) + "/" + name + ".so";
#else
    (void)name;
    return "";
#endif
}

std::vector<std::string> tool_environment(const std::string &preload)
{
    std::string shims = preload;
    // The caller's preload comes first, then the global list, joined with ':'. For example, "a.so"
    // and IMGRESIZE_TEST_PRELOAD=b.so give "a.so:b.so".
    if (const char *every = getenv("IMGRESIZE_TEST_PRELOAD"))
        shims += (shims.empty() ? "" : ":") + std::string(every);
    std::vector<std::string> env;
    std::string asan;
    // Copies the test's environment with DISPLAY dropped. An inherited LD_PRELOAD is dropped only
    // when shims replace it. ASAN_OPTIONS is lifted out, with a trailing ':', so more options can
    // be appended before it is put back.
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = entry.substr(13) + ":";
        else if (entry.rfind("DISPLAY=", 0) != 0 && (shims.empty() || entry.rfind("LD_PRELOAD=", 0) != 0))
            env.push_back(entry);
    }
    if (!shims.empty()) {
        env.push_back("LD_PRELOAD=" + shims);
        // a sanitized program wants its runtime first; the shims only wrap libc
        asan += "verify_asan_link_order=0:";
    }
    // Strips the trailing ':'. For example, ASAN_OPTIONS=detect_leaks=0 with a shim becomes
    // "detect_leaks=0:verify_asan_link_order=0". With no shims and no ASAN_OPTIONS, no entry is
    // added.
    if (!asan.empty())
        env.push_back("ASAN_OPTIONS=" + asan.substr(0, asan.size() - 1));
    return env;
}

uint32_t coord_color(int x, int y)
{
    // For example, (300, 5) gives r = 44, g = 5 and b = 1 << 4 | 0 = 0x10, so the result is
    // 0x2C0510. Coordinates above 4095 lose their high bits and repeat colours.
    uint32_t r = x & 255, g = y & 255, b = ((x >> 8) & 15) << 4 | ((y >> 8) & 15);
    return r << 16 | g << 8 | b;
}

Image coord_image(int w, int h)
{
    // The size_t cast keeps w * h from overflowing int.
    Image img{w, h, std::vector<uint32_t>((size_t)w * h)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            img.px[(size_t)y * w + x] = coord_color(x, y);
    return img;
}

// The little-endian helpers match BMP's byte order. put32 and get32 split into two 16-bit halves,
// low half first.
static void put16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = v & 255;
    b[at + 1] = (v >> 8) & 255;
}

static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

static uint32_t get16(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8;
}

static uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return get16(b, at) | get16(b, at + 2) << 16;
}

std::vector<uint8_t> bmp24_bytes(const Image &img)
{
    // Each row is padded to a multiple of 4 bytes. For example, w = 5 needs 15 bytes and gets 16.
    // The padding stays zero because the vector starts zeroed.
    size_t row = ((size_t)img.w * 3 + 3) / 4 * 4;
    // The 14-byte file header plus the 40-byte info header make 54. The fields not set here
    // (compression, resolution, palette counts) stay zero, which means uncompressed with no
    // palette.
    std::vector<uint8_t> b(54 + row * img.h);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, (uint32_t)b.size());
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, (uint32_t)img.w);
    // A positive height marks the rows as stored bottom-up.
    put32(b, 22, (uint32_t)img.h);
    put16(b, 26, 1);
    put16(b, 28, 24);
    put32(b, 34, (uint32_t)(row * img.h));
    for (int y = 0; y < img.h; y++) {
        // Image row y goes to file row h-1-y because of the bottom-up order.
        size_t at = 54 + (size_t)(img.h - 1 - y) * row;
        for (int x = 0; x < img.w; x++) {
            uint32_t c = img.at(x, y);
            // Pixels are stored blue, green, red.
            b[at + 3 * x] = c & 255;
            b[at + 3 * x + 1] = (c >> 8) & 255;
            b[at + 3 * x + 2] = (c >> 16) & 255;
        }
    }
    return b;
}

void write_bmp24(const fs::path &path, const Image &img)
{
    write_file(path, bmp24_bytes(img));
}

Image read_bmp(const fs::path &path)
{
    std::vector<uint8_t> b = read_file(path);
    // ADD_FAILURE records the failure but lets the test go on, so every failure path returns an
    // empty 0 x 0 image.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        ADD_FAILURE() << path << " is not a BMP file";
        return {};
    }
    uint32_t offset = get32(b, 10);
    int w = (int32_t)get32(b, 18);
    int h = (int32_t)get32(b, 22);
    int bpp = get16(b, 28);
    uint32_t compression = get32(b, 30);
    // A negative height marks top-down rows. After the flip, h is the row count either way.
    bool top_down = h < 0;
    if (top_down)
        h = -h;
    if ((bpp != 24 && bpp != 32) || compression != 0 || w <= 0 || h <= 0) {
        ADD_FAILURE() << path << ": unexpected BMP layout, " << bpp << " bpp";
        return {};
    }
    // For 32 bpp, the fourth byte of each pixel is skipped.
    size_t bytes = bpp / 8;
    size_t row = ((size_t)w * bytes + 3) / 4 * 4;
    // Checks that every padded row lies inside the file before any pixel is read.
    if (offset + row * h > b.size()) {
        ADD_FAILURE() << path << " is truncated";
        return {};
    }
    Image img{w, h, std::vector<uint32_t>((size_t)w * h)};
    for (int y = 0; y < h; y++) {
        size_t at = offset + (top_down ? y : h - 1 - y) * row;
        for (int x = 0; x < w; x++) {
            const uint8_t *p = &b[at + x * bytes];
            img.px[(size_t)y * w + x] = p[2] << 16 | p[1] << 8 | p[0];
        }
    }
    return img;
}

Image nearest(const Image &src, int W, int H)
{
    Image out{W, H, std::vector<uint32_t>((size_t)W * H)};
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            out.px[(size_t)y * W + x] =
                src.at((int)((int64_t)src.w * x / W), (int)((int64_t)src.h * y / H));
    return out;
}

std::vector<uint8_t> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // An unopenable file yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    // Errors are not reported. A failed write shows up later as wrong file contents.
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

void write_file(const fs::path &path, const std::string &text)
{
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer std::string::data
    // gives since C++17, and creates the directory with mode 0700.
    std::string tmpl = (fs::temp_directory_path() / "imgresize-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir()
{
    if (getenv("IMGRESIZE_KEEP_TEMP"))  // keep the scratch files for a look
        return;
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

static double now_seconds()
{
    // A monotonic clock, so that changes to the wall clock do not move run_tool's deadline.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

RunResult run_tool(const fs::path &dir, const std::vector<std::string> &args,
                   const std::string &input, const RunOptions &opt)
{
    // in feeds the child's standard input. out and err carry its standard output and error back to
    // the parent.
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        throw std::runtime_error("pipe failed");

    // Everything the child needs is made before the fork: a test may run
    // other threads, and the child of a threaded process must not allocate.
    std::string bin = tool_path();
    // execve wants non-const char*, so argv points into a private copy of the arguments. The copy
    // must outlive the fork.
    std::vector<std::string> copy = args;
    std::vector<char *> argv{bin.data()};
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = opt.env;  // the added variables first: the first of a name counts
    for (std::string &e : tool_environment(opt.preload))
        env.push_back(e);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // unshare gives the child its own mount namespace. The private remount keeps the tmpfs
        // over /proc from propagating back to the test's namespace. Exit code 126 sets this
        // failure apart from the 127 used for other setup failures.
        if (opt.hide_proc && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
            _exit(126);
        // Ignored dispositions survive execve, so the tool starts with these signals ignored.
        for (int sig : opt.ignored_signals)
            signal(sig, SIG_IGN);
        // The new process group lets the parent's killpg reach the tool and any processes it
        // starts, but not the test itself.
        if (opt.signal_until_prompt)  // only once the signals are ignored
            setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1], or the tool would never see end of file on
        // standard input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        // Runs after chdir, so a relative inherit_file is opened inside dir.
        umask(opt.umask);
        if (opt.fsize_limit >= 0) {
            // Soft and hard limits are equal, so the tool cannot raise them back.
            rlimit rl{(rlim_t)opt.fsize_limit, (rlim_t)opt.fsize_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (opt.address_limit >= 0) {
            rlimit rl{(rlim_t)opt.address_limit, (rlim_t)opt.address_limit};
            setrlimit(RLIMIT_AS, &rl);
        }
        if (!opt.inherit_file.empty()) {
            int fd = open(opt.inherit_file.c_str(), O_RDONLY);  // no close-on-exec
            if (fd < 0 || dup2(fd, opt.inherit_at) != opt.inherit_at)
                _exit(127);
            if (fd != opt.inherit_at)
                close(fd);
        }
        // Runs after inherit_file is open, so the soft limit may be set below that descriptor's
        // number. Only the soft limit changes; the hard limit stays.
        if (opt.nofile_soft_limit >= 0) {
            rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = (rlim_t)opt.nofile_soft_limit;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(127);
        }
        if (!opt.output_file.empty()) {
            // O_APPEND lets standard output and error share one file without overwriting each
            // other. With the pipe ends already closed, the parent soon sees end of file on both.
            int fd = open(opt.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            if (fd < 0 || dup2(fd, 1) != 1 || dup2(fd, 2) != 2)
                _exit(127);
            close(fd);
        }
        if (opt.output_reader_gone) {
            int gone[2];
            // The read end is closed at once, so writes to standard output fail with EPIPE or
            // raise SIGPIPE.
            if (pipe(gone) != 0 || dup2(gone[1], 1) != 1)
                _exit(127);
            close(gone[0]);
            close(gone[1]);
        }
        if (opt.close_output) {
            close(1);
            close(2);
        }
        // The test process ignores SIGPIPE after its first run, and that disposition would pass
        // through fork and exec, so the tool gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execve(bin.c_str(), argv.data(), envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed the input and collect both outputs without deadlocking.
    signal(SIGPIPE, SIG_IGN);
    RunResult r;
    size_t written = 0;
    int in_fd = in[1];
    int held_fd = -1;  // standard input kept open but no longer written
    std::string filler(65536, opt.filler);  // the filler, a block at a time
    long filler_left = opt.filler_bytes;
    // With nothing to write, standard input is closed at once, or held open without being written
    // when keep_input_open is set.
    if (input.empty() && filler_left == 0) {
        if (opt.keep_input_open)
            held_fd = in_fd;
        else
            close(in_fd);
        in_fd = -1;
    }
    double deadline = now_seconds() + opt.timeout_seconds;
    bool out_open = true, err_open = true;
    // While this is set, standard input is left out of the poll set, so no input reaches the tool
    // before the signal.
    bool signal_due = opt.signal_at_prompt != 0;  // the input waits for it
    bool prompted = false;  // the first prompt seen, the signal sent once more
    while (out_open || err_open) {
        // " size:" ends the first prompt, so the signal goes to the tool alone as soon as it asks.
        if (signal_due && r.out.find(" size:") != std::string::npos) {
            kill(pid, opt.signal_at_prompt);
            signal_due = false;
        }
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0 && !signal_due)
            fds[n++] = {in_fd, POLLOUT, 0};
        int left = (int)((deadline - now_seconds()) * 1000);
        bool signalling = opt.signal_until_prompt && !prompted;
        // Poll waits at most 5 ms here, so the process group gets the signal about every 5 ms
        // until "Enter new" shows up.
        if (signalling) {  // again and again while the source is decoded
            prompted = r.out.find("Enter new") != std::string::npos;
            killpg(pid, opt.signal_until_prompt);
            left = std::min(left, 5);
        }
        int ready = left <= 0 ? 0 : poll(fds, n, left);
        // A quiet 5 ms poll while signalling is not a timeout. Only the real deadline ends the
        // run.
        if (ready == 0 && signalling && now_seconds() < deadline)
            continue;
        if (ready == 0) {
            // After SIGKILL, wait4 below reaps the child, so status stays -1 and signal is
            // SIGKILL.
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            // The filler goes out before any of the input text. A failed write closes standard
            // input, and the text is then never sent.
            if (fds[i].fd == in_fd && filler_left > 0) {
                ssize_t k = write(in_fd, filler.data(), std::min((long)filler.size(), filler_left));
                if (k > 0)
                    filler_left -= k;
                if (k < 0) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            if (fds[i].fd == in_fd) {
                // Partial writes advance `written`. When input is empty and the filler is done, a
                // zero-byte write makes written equal input.size() and closes the pipe.
                ssize_t k = write(in_fd, input.data() + written, input.size() - written);
                if (k > 0)
                    written += k;
                if (k < 0 || written == input.size()) {
                    if (opt.keep_input_open && k >= 0)
                        held_fd = in_fd;
                    else
                        close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            // Zero (end of file) and an error both close that stream. The loop runs until both
            // streams are closed by the tool and by any process that inherited them.
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            std::string &dest = fds[i].fd == out[0] ? r.out : r.err;
            if (k > 0)
                dest.append(buf, k);
            else if (fds[i].fd == out[0])
                out_open = false;
            else
                err_open = false;
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (held_fd >= 0)
        close(held_fd);
    close(out[0]);
    close(err[0]);

    int ws = 0;
    rusage usage{};
    // Blocks until the tool exits. ru_maxrss is in kilobytes on Linux.
    wait4(pid, &ws, 0, &usage);
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

bool can_hide_proc()
{
    // Tries the same namespace and mount steps in a throwaway child, so the test process's own
    // mounts stay untouched.
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("none", "/proc", "tmpfs", 0, nullptr) == 0
                  ? 0
                  : 1);
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

int shell(const std::string &command)
{
    // std::system returns a wait status. Anything but a normal exit maps to -1.
    int ws = std::system(command.c_str());
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::set<std::string> listing(const fs::path &dir)
{
    std::set<std::string> names;
    // Does not recurse. A missing directory makes directory_iterator throw.
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// IFF bitmaps, which no common tool writes: uncompressed or ByteRun1 (each
// row, or each plane of a row, in literal runs), with a palette of the
// image's colours (at most 256), chunky (PBM) or in 8 bit planes (ILBM).
std::vector<uint8_t> lbm_bytes(const Image &img, bool planar, bool compressed)
{
    // Palette entries are taken in first-seen order. For example, pixels A, B, A give palette [A,
    // B] and indices [0, 1, 0]. Indices are bytes, so the image must have at most 256 colours.
    std::vector<uint32_t> palette;
    std::vector<uint8_t> index;
    for (uint32_t c : img.px) {
        size_t i = std::find(palette.begin(), palette.end(), c) - palette.begin();
        if (i == palette.size())
            palette.push_back(c);
        index.push_back((uint8_t)i);
    }
    // IFF stores numbers big-endian.
    auto be16 = [](std::vector<uint8_t> &b, uint32_t v) { b.push_back(v >> 8); b.push_back(v & 255); };
    auto be32 = [&](std::vector<uint8_t> &b, uint32_t v) { be16(b, v >> 16); be16(b, v & 0xffff); };
    // Each chunk is a four-character ID, then a 32-bit length that excludes the pad byte added to
    // reach an even size.
    auto chunk = [&](std::vector<uint8_t> &b, const char *id, const std::vector<uint8_t> &data) {
        b.insert(b.end(), id, id + 4);
        be32(b, (uint32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        if (data.size() & 1)
            b.push_back(0);
    };
    // This builds the 20-byte BMHD: width, height, a zero position, then plane count, masking,
    // compression and pad, the transparent colour, aspect, and page size.
    std::vector<uint8_t> bmhd;
    be16(bmhd, img.w);
    be16(bmhd, img.h);
    be32(bmhd, 0);                      // position
    bmhd.insert(bmhd.end(), {8, 0, (uint8_t)compressed, 0});  // planes, no mask, compression, pad
    be16(bmhd, 0);                      // transparent colour
    bmhd.insert(bmhd.end(), {1, 1});    // aspect
    be16(bmhd, img.w);
    be16(bmhd, img.h);
    // Unused entries are zero, which is black, and the CMAP is always 768 bytes.
    palette.resize(256);  // a full palette for 8 planes, as writers store it
    std::vector<uint8_t> cmap;
    for (uint32_t c : palette)
        cmap.insert(cmap.end(), {(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c});
    std::vector<uint8_t> body;
    auto put_row = [&](std::vector<uint8_t> row) {
        if (!compressed) {
            body.insert(body.end(), row.begin(), row.end());
            return;
        }
        // Only literal runs are written: a control byte of n-1, then n bytes. For example, a
        // 300-byte row becomes runs of 128, 128 and 44 with control bytes 127, 127 and 43.
        for (size_t at = 0; at < row.size(); at += 128) {
            size_t n = std::min<size_t>(128, row.size() - at);
            body.push_back((uint8_t)(n - 1));
            body.insert(body.end(), row.begin() + at, row.begin() + at + n);
        }
    };
    for (int y = 0; y < img.h; y++) {
        const uint8_t *row = &index[(size_t)y * img.w];
        if (!planar) {
            std::vector<uint8_t> chunky(row, row + img.w);
            // PBM rows are padded to an even byte count. For example, w = 5 is stored in 6 bytes.
            if (img.w & 1)
                chunky.push_back(0);
            put_row(chunky);
            continue;
        }
        // ILBM plane rows are padded to 16-bit words. For example, w = 20 gives 2 words, or 4
        // bytes per plane. Plane p holds bit p of each index, with the leftmost pixel in bit 0x80,
        // and the planes are written lowest first within each row.
        size_t words = (img.w + 15) / 16;
        for (int plane = 0; plane < 8; plane++) {
            std::vector<uint8_t> bits;
            for (size_t byte = 0; byte < words * 2; byte++) {
                uint8_t v = 0;
                for (int bit = 0; bit < 8; bit++) {
                    size_t x = byte * 8 + bit;
                    if (x < (size_t)img.w && (row[x] >> plane & 1))
                        v |= 0x80 >> bit;
                }
                bits.push_back(v);
            }
            put_row(bits);
        }
    }
    // The FORM data starts with its four-byte type, "ILBM" or "PBM " with a trailing space.
    std::vector<uint8_t> form(planar ? "ILBM" : "PBM ", (planar ? "ILBM" : "PBM ") + 4);
    chunk(form, "BMHD", bmhd);
    chunk(form, "CMAP", cmap);
    chunk(form, "BODY", body);
    std::vector<uint8_t> file;
    chunk(file, "FORM", form);
    return file;
}
