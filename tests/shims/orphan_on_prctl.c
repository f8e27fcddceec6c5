/* Preloaded into the tool: when the decoding process asks to die with its
 * parent, the parent is killed first, so that the request comes too late.
 * Any file the orphan opens afterwards (it should open none) leaves the
 * mark "orphan-kept-running" in the working folder. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

static int orphaned;

int prctl(int option, ...)
{
    va_list ap;
    va_start(ap, option);
    unsigned long a2 = va_arg(ap, unsigned long), a3 = va_arg(ap, unsigned long),
                  a4 = va_arg(ap, unsigned long), a5 = va_arg(ap, unsigned long);
    va_end(ap);
    int (*real)(int, ...) = (int (*)(int, ...))dlsym(RTLD_NEXT, "prctl");
    if (option == PR_SET_PDEATHSIG) {
        pid_t parent = getppid();
        kill(parent, SIGKILL);
        while (getppid() == parent)  /* until it is gone and we are adopted */
            usleep(1000);
        orphaned = 1;
    }
    return real(option, a2, a3, a4, a5);
}

static void mark(void)
{
    if (!orphaned)
        return;
    orphaned = 0;
    int (*real)(const char *, int, ...) =
        (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real("orphan-kept-running", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    mark();
    int (*real)(const char *, int, ...) =
        (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
