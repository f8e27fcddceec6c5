/* Preloaded into the tool: a file system without unnamed files.  Opening
 * with O_TMPFILE fails as it does there, so the tool falls back to a named
 * temporary file.  And where the folder holds a file named "victim", the
 * first such name the tool creates is taken first by a hard link to it, as
 * another user of a shared folder could do had they guessed the name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

static int planted;

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if ((flags & O_CREAT) && !planted && strncmp(path, ".imgresize-", 11) == 0) {
        planted = 1;
        linkat(dirfd, "victim", dirfd, path, 0);
    }
    int (*real)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
