// The program's side of the pixel stream from its decoding process, against
// a fake decoding process that lies.  The test links the program's decoder
// and hands it the fake through the same call that the real start ends
// with; the shipped program has no way in for a fake.  Anything but a
// whole, consistent image from a process that then ends as having decoded
// must give no image.
#include "../decoder/decoder.hpp"
#include "../decoder/isolate_linux.hpp"
#include "../decoder/protocol.hpp"

#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include <vector>

namespace {

enum Ending { EXIT_DECODED, EXIT_REFUSED, KILLED };

struct Lie {
    const char *name;
    uint32_t magic;
    int32_t w, h;
    long pixels;      // 32-bit pixels sent after the header; -1 for w * h
    int extra_bytes;  // bytes sent after those
    Ending ending;
    bool image;       // is an image expected back?
    bool one_write = false;  // everything in one write, before the program reads
};

const Lie lies[] = {
    {"honest", PIXEL_MAGIC, 3, 2, -1, 0, EXIT_DECODED, true},
    {"bad_magic", 0x12345678, 3, 2, -1, 0, EXIT_DECODED, false},
    {"zero_width", PIXEL_MAGIC, 0, 2, 0, 0, EXIT_DECODED, false},
    {"negative_height", PIXEL_MAGIC, 3, -2, 6, 0, EXIT_DECODED, false},
    {"too_large", PIXEL_MAGIC, 46341, 46341, 0, 0, EXIT_DECODED, false},
    // rows that would overrun a buffer sized by a wrapped byte count
    {"too_large_then_rows", PIXEL_MAGIC, 46341, 46341, 4 * 46341, 0, EXIT_DECODED, false, true},
    {"row_table_too_large", PIXEL_MAGIC, 1, 178956963, 0, 0, EXIT_DECODED, false},
    {"short_data", PIXEL_MAGIC, 3, 2, 5, 0, EXIT_DECODED, false},
    {"header_only", PIXEL_MAGIC, 3, 2, 0, 0, EXIT_DECODED, false},
    {"nothing_at_all", 0, 0, 0, -2, 0, EXIT_DECODED, false},
    {"extra_data", PIXEL_MAGIC, 3, 2, -1, 1, EXIT_DECODED, false},
    // the surplus already in the pipe, and the fake ending as having decoded
    {"extra_data_in_one_write", PIXEL_MAGIC, 3, 2, -1, 1, EXIT_DECODED, false, true},
    {"dies_mid_stream", PIXEL_MAGIC, 3, 2, 4, 0, KILLED, false},
    {"dies_after_everything", PIXEL_MAGIC, 3, 2, -1, 0, KILLED, false},
    {"exits_nonzero_after_everything", PIXEL_MAGIC, 3, 2, -1, 0, EXIT_REFUSED, false},
};

void PrintTo(const Lie &l, std::ostream *os) { *os << l.name; }

class Protocol : public testing::TestWithParam<Lie> {
protected:
    static void SetUpTestSuite()
    {
        set_color_depth(32);
        ASSERT_EQ(install_allegro(SYSTEM_NONE, &errno, atexit), 0);
    }
};

void write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        ssize_t k = write(fd, c, n);
        if (k <= 0)
            _exit(REFUSED);
        c += k;
        n -= (size_t)k;
    }
}

// The fake decoding process: send what the case says, then end as it says;
// a write the program no longer reads ends it as refused, as a real one.
[[noreturn]] void fake_decoder(int fd, const Lie &l)
{
    signal(SIGPIPE, SIG_IGN);  // as the tool's decoding process inherits it
    std::vector<uint8_t> all;  // for one write: header, pixels, extra bytes
    auto send = [&](const void *p, size_t n) {
        if (l.one_write)
            all.insert(all.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        else
            write_all(fd, p, n);
    };
    if (l.pixels != -2) {
        PixelHeader header = {l.magic, l.w, l.h};
        send(&header, sizeof header);
    }
    long n = l.pixels == -1 ? (long)l.w * l.h : std::max(l.pixels, 0L);
    for (long i = 0; i < n; i++) {
        uint32_t px = 0x010203u * (uint32_t)(i + 1);
        send(&px, 4);
    }
    for (int i = 0; i < l.extra_bytes; i++)
        send("x", 1);
    if (l.one_write)
        write_all(fd, all.data(), all.size());
    if (l.ending == KILLED)
        raise(SIGKILL);
    _exit(l.ending == EXIT_DECODED ? DECODED : REFUSED);
}

TEST_P(Protocol, OnlyAWholeImageFromASuccessfulDecoderIsTaken)
{
    const Lie &l = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        fake_decoder(fds[1], l);
    }
    close(fds[1]);
    // let a short stream end before it is read, as a fast child would
    if (l.ending == KILLED)
        usleep(20000);
    BITMAP *bmp = collect_image(isolation_adopt(fds[0], pid));
    EXPECT_EQ(bmp != NULL, l.image);
    EXPECT_EQ(decoder_signal, l.ending == KILLED ? SIGKILL : 0);
    if (bmp) {
        ASSERT_EQ(bmp->w, l.w);
        ASSERT_EQ(bmp->h, l.h);
        for (int y = 0; y < bmp->h; y++)
            for (int x = 0; x < bmp->w; x++)
                EXPECT_EQ((uint32_t)getpixel(bmp, x, y), 0x010203u * (uint32_t)(y * l.w + x + 1));
        destroy_bitmap(bmp);
    }
}

INSTANTIATE_TEST_SUITE_P(Lies, Protocol, testing::ValuesIn(lies),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
