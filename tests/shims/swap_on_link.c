/* Preloaded into the tool: each name linkat gives a file is at once
 * swapped for a symbolic link to "victim" in the same folder, as another
 * user of a shared folder could do. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    int (*real)(int, const char *, int, const char *, int) =
        (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0 && symlinkat("victim", newdirfd, ".swap") == 0 &&
        renameat(newdirfd, ".swap", newdirfd, newpath) != 0)
        unlinkat(newdirfd, ".swap", 0);
    return rc;
}
