/* Preloaded into the tool: a file system without unnamed files.  Opening
 * with O_TMPFILE (by open or openat) fails with EOPNOTSUPP as it does on
 * vfat or NFS, so the tool falls back to a named temporary file.
 *
 * Only where the folder holds a file named "victim" does it do more: the
 * first such name the tool creates is taken first by a hard link to that
 * file, as another user of a shared folder could do had they guessed the
 * name.  Without a "victim" it only refuses O_TMPFILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

static int planted;

static int refused(int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return 1;
    }
    return 0;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (refused(flags))
        return -1;
    if ((flags & O_CREAT) && !planted && strncmp(path, ".imgresize-", 11) == 0) {
        planted = 1;
        linkat(dirfd, "victim", dirfd, path, 0);  /* fails where there is no "victim" */
    }
    int (*real)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (refused(flags))
        return -1;
    int (*real)(const char *, int, ...) =
        (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
