// Test support: run the built binary in a scratch directory, and read and
// write BMP files without the image library under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Pixels as 0xRRGGBB, row-major, top row first.
struct Image {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[(size_t)y * w + x]; }
};

// A source whose pixels encode their own coordinates (up to 4096 x 4096):
// red = x & 255, green = y & 255, blue = high nibbles of x and y.
Image coord_image(int w, int h);
uint32_t coord_color(int x, int y);

// Uncompressed bottom-up 24-bit BMP with a 40-byte header.
void write_bmp24(const fs::path &path, const Image &img);
std::vector<uint8_t> bmp24_bytes(const Image &img);

// Reads 24- and 32-bit uncompressed BMPs, bottom-up or top-down.
// Fails the current test (and returns an empty image) on anything else.
Image read_bmp(const fs::path &path);

// The image the tool must produce: target (x, y) takes source
// (w * x / W, h * y / H), rounded down.
Image nearest(const Image &src, int W, int H);

// An IFF bitmap of an image of at most 256 colours: chunky (PBM) or in 8
// bit planes (ILBM), uncompressed or ByteRun1.
std::vector<uint8_t> lbm_bytes(const Image &img, bool planar, bool compressed = false);

std::vector<uint8_t> read_file(const fs::path &path);
// The names in a directory (not below it).
std::set<std::string> listing(const fs::path &dir);
void write_file(const fs::path &path, const std::vector<uint8_t> &bytes);
void write_file(const fs::path &path, const std::string &text);

// A fresh directory that is removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    fs::path operator/(const std::string &name) const { return path / name; }
};

struct RunOptions {
    long fsize_limit = -1;        // RLIMIT_FSIZE in bytes, -1 for none
    int umask = 022;
    int timeout_seconds = 60;
    long address_limit = -1;      // RLIMIT_AS in bytes, -1 for none
    bool keep_input_open = false; // leave standard input open after the text
    char filler = 0;              // written filler_bytes times before the input
    long filler_bytes = 0;
    bool close_output = false;    // start with standard output and error closed
    bool output_reader_gone = false; // standard output a pipe nobody reads
    std::string output_file;      // standard output and error to this file, or ""
    std::string inherit_file;     // a file left open on descriptor 5, or ""
    std::string preload;          // shared libraries to preload, ':'-joined (see shim()), or ""
    int signal_at_prompt = 0;     // sent once the first prompt is out, before any input
    int inherit_at = 5;           // the descriptor inherit_file is left open on
    long nofile_soft_limit = -1;  // soft RLIMIT_NOFILE once inherit_file is open, -1 to keep
    std::vector<int> ignored_signals;  // set to SIG_IGN before the tool starts, as nohup does
    int signal_until_prompt = 0;  // sent to the tool's process group until the first prompt
    std::vector<std::string> env; // "NAME=value" added to the environment
    bool hide_proc = false;       // run in a mount namespace with an empty /proc
};

struct RunResult {
    int status = -1;      // exit status, or -1 if killed by a signal
    int signal = 0;       // the signal that ended it, 0 if it exited
    bool timed_out = false;
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    long max_rss_kb = 0;  // the peak resident size of the tool or its decoder
};

// Runs the tool with DISPLAY unset, in dir, with the given arguments and
// standard input (closed after the text is written).
RunResult run_tool(const fs::path &dir, const std::vector<std::string> &args,
                   const std::string &input, const RunOptions &opt = {});

// Whether this process may hide /proc from the tool (RunOptions::hide_proc):
// it needs a private mount namespace, so root or a user namespace.
bool can_hide_proc();

// Runs a shell command; returns its exit status.
int shell(const std::string &command);

// The path of the binary under test.
std::string tool_path();

// A preload shim from tests/shims/ (e.g. "no_tmpfile"): the path of the
// shared library, or "" where there are none (the Windows program).
std::string shim(const std::string &name);

// The environment for a run of the tool, as "NAME=value" entries: the
// test's own without DISPLAY; with LD_PRELOAD for `preload` and for the
// shims every run gets when IMGRESIZE_TEST_PRELOAD names some (a group of
// tests run again on a changed system).  Made before a fork: the child of
// a threaded test must not allocate.
std::vector<std::string> tool_environment(const std::string &preload = "");

// The dialogue's prompts and success line, with the target platform's line
// break: one prompt ('X' or 'Y'), and both.
std::string prompt(char axis, int size);
std::string prompts(int w, int h);
extern const char *const SUCCESS;

// True, after printing why, when the program under test is the Windows build
// and the case tests a POSIX-only mechanism (umask modes, RLIMIT_FSIZE, a
// folder named "new_.", ...).  In a table of cases: skip the case with
// `continue`; for a whole test, SKIP_ON_WINDOWS.
bool skip_on_windows(const char *why);
#define SKIP_ON_WINDOWS(why)               \
    do {                                   \
        if (skip_on_windows(why))          \
            GTEST_SKIP() << "POSIX only: " << (why); \
    } while (0)
