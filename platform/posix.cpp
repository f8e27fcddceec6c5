/*
 * The program's platform calls on POSIX systems.
 */
#include "platform.hpp"

#include "bmp_output.hpp"
#include "posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool read_all(int fd, void *p, size_t n)
{
    char *c = (char *)p;
    while (n > 0) {
        ssize_t k = read(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        c += k;
        n -= (size_t)k;
    }
    return true;
}

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        ssize_t k = write(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        c += k;
        n -= (size_t)k;
    }
    return true;
}

char **utf8_arguments(int, char **argv)
{
    return argv;  /* file names are bytes, passed on as they are */
}

/* Large images are filled and read once from end to end: on huge pages
 * that takes a fraction of the page faults. */
void prefer_huge_pages(BITMAP *bmp)
{
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)bmp->line[0] + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)bmp->line[bmp->h - 1] + (uintptr_t)bmp->w * 4) & ~(page - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
}

/* ------------------------------------------------------------------------
 * Writing the result
 *
 * The result is written only through a descriptor this process created,
 * never reopened by name: by name, anyone who can write to the folder could
 * swap the name for a symbolic link in between and have another file
 * overwritten.  The file is made unnamed in the result's folder where the
 * file system allows it, and gets a short temporary name only once it is
 * complete; the name is checked to still be that file, then renamed over
 * the result.  A temporary name of fixed length works for every result name
 * the file system accepts.  A signal that ends the run removes it.
 * ---------------------------------------------------------------------- */

/* The folder of the result, and the temporary name in it while there is one. */
static int temp_dir_fd = -1;
static char temp_name[32];
static volatile sig_atomic_t temp_named;

static void remove_temp_and_end(int sig)
{
    if (temp_named)
        unlinkat(temp_dir_fd, temp_name, 0);
    signal(sig, SIG_DFL);
    raise(sig);  /* ends the process by the same signal once this returns */
}

/* Every signal whose default is to end the process and that can be
 * caught: the run ends as usual, after removing the temporary file.  A
 * signal the caller chose to ignore stays ignored, and one that already has
 * a handler (a sanitizer's, say) keeps it. */
static void remove_temp_on_signals(void)
{
    static const int ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM,
                                 SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
                                 SIGPWR,  SIGSYS};
    struct sigaction sa = {};
    sa.sa_handler = remove_temp_and_end;
    sigemptyset(&sa.sa_mask);
    auto install = [&](int sig) {
        struct sigaction old;
        if (sigaction(sig, NULL, &old) == 0 && old.sa_handler == SIG_DFL)
            sigaction(sig, &sa, NULL);
    };
    for (int sig : ending)
        install(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        install(sig);
}

void default_own_signals(void)
{
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old;
        if (sigaction(sig, NULL, &old) == 0 && old.sa_handler == remove_temp_and_end)
            signal(sig, SIG_DFL);
    }
}

/* A fresh temporary name: ".imgresize-" and ten random letters. */
static bool pick_temp_name(void)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz012345";
    uint8_t random[10];
    if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random)
        return false;
    char name[sizeof temp_name];
    int n = snprintf(name, sizeof name, ".imgresize-");
    for (uint8_t r : random)
        name[n++] = letters[r & 31];
    name[n] = '\0';
    memcpy(temp_name, name, sizeof name);
    return true;
}

/* Give the unnamed file at fd a temporary name in the folder. */
static bool link_temp(int fd)
{
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!pick_temp_name())
            return false;
        temp_named = 1;
        if (linkat(fd, "", temp_dir_fd, temp_name, AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, proc_path, temp_dir_fd, temp_name, AT_SYMLINK_FOLLOW) == 0)
            return true;
        temp_named = 0;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

/* A new, empty file in the folder under a temporary name, with a new
 * file's usual permissions. */
static int create_named_temp(void)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!pick_temp_name())
            return -1;
        temp_named = 1;
        int fd = openat(temp_dir_fd, temp_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return above_standard(fd);
        temp_named = 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

/* A new, empty file in the folder for writing, with a new file's usual
 * permissions: unnamed if the file system can, else under a temporary name. */
static int create_temp(void)
{
    int fd = openat(temp_dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0)
        return above_standard(fd);
    return create_named_temp();
}

static bool write_fd(void *handle, const void *p, size_t n)
{
    return write_all(*(int *)handle, p, n);
}

/* Write the image as BMP to fd; true only if every byte was written and
 * the file is as long as that image's BMP file. */
static bool write_bmp_to(int fd, BITMAP *bmp)
{
    struct stat st;
    return save_bmp_through(bmp, write_fd, &fd) && fstat(fd, &st) == 0 &&
           st.st_size == bmp_file_size(bmp->w, bmp->h);
}

/* Does name in the result's folder refer to the file written through fd? */
static bool names_file(const char *name, int fd)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 &&
           fstatat(temp_dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

/* Write bmp to path as BMP without ever leaving a partial file there,
 * nor anything else when the write fails. */
bool write_result(const std::string &path, BITMAP *bmp)
{
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp_dir_fd = above_standard(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (temp_dir_fd < 0)
        return false;

    int fd = create_temp();
    bool ok = fd >= 0 && write_bmp_to(fd, bmp);
    if (ok && !temp_named && !link_temp(fd)) {
        /* an unnamed file this process cannot name: no /proc, and a kernel
         * that links a descriptor only for privileged callers (before
         * 6.10).  Written again, under a name from the start. */
        close(fd);
        fd = create_named_temp();
        ok = fd >= 0 && write_bmp_to(fd, bmp);
    }
    ok = ok && names_file(temp_name, fd) &&
         renameat(temp_dir_fd, temp_name, temp_dir_fd, base.c_str()) == 0;
    if (!ok && temp_named)
        unlinkat(temp_dir_fd, temp_name, 0);
    temp_named = 0;
    /* a name swapped between the check and the rename: the file written is
     * gone, so the run has failed */
    ok = ok && names_file(base.c_str(), fd);
    if (fd >= 0)
        close(fd);
    close(temp_dir_fd);
    temp_dir_fd = -1;
    return ok;
}

void prepare_process(void)
{
    /* a file-size limit must fail the write, not kill the process, and a
     * reader of the console output that has gone must not end the run */
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    /* the decoding process is waited for: a caller that ignores SIGCHLD
     * would have the system reap it unseen */
    signal(SIGCHLD, SIG_DFL);
    remove_temp_on_signals();
}
