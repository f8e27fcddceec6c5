/* Preloaded into the tool: linking a descriptor (linkat with AT_EMPTY_PATH)
 * fails with ENOENT, as it does for unprivileged callers on kernels before
 * 6.10, so the tool has to name its unnamed result file another way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (flags & AT_EMPTY_PATH) {
        errno = ENOENT;
        return -1;
    }
    int (*real)(int, const char *, int, const char *, int) =
        (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
