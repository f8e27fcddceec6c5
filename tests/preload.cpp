/*
 * A library the tests preload into the tool to give it a system unlike the
 * test machine's, chosen by environment variables:
 *
 *   IMGRESIZE_PRELOAD_NO_TMPFILE=1   the file system offers no unnamed
 *                                    files: opening with O_TMPFILE fails
 *                                    with EOPNOTSUPP, as on vfat or NFS;
 *   IMGRESIZE_PRELOAD_NO_FLINK=1     linking a descriptor (linkat with
 *                                    AT_EMPTY_PATH) fails with ENOENT, as it
 *                                    does for unprivileged callers on
 *                                    kernels before 6.10;
 *   IMGRESIZE_PRELOAD_NO_CLOSE_RANGE=1  close_range is refused with ENOSYS,
 *                                    as on kernels before 5.9 and under
 *                                    container filters;
 *   IMGRESIZE_PRELOAD_CONFINED=map-anonymous|map-file|stat
 *                                    once the decoding process has loaded
 *                                    its system-call filter, its next write
 *                                    first maps anonymous memory, or a
 *                                    memory file made beforehand, or looks
 *                                    up a path's status.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int wanted(const char *name, const char *value)
{
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

/* ---- no O_TMPFILE ---- */

static int refuse_tmpfile(int flags)
{
    if (wanted("IMGRESIZE_PRELOAD_NO_TMPFILE", "1") && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return 1;
    }
    return 0;
}

typedef int OpenFn(const char *, int, ...);
typedef int OpenAtFn(int, const char *, int, ...);

#define MODE_ARGUMENT                                                            \
    mode_t mode = 0;                                                             \
    if (flags & (O_CREAT | O_TMPFILE)) {                                         \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        mode = va_arg(ap, mode_t);                                               \
        va_end(ap);                                                              \
    }                                                                            \
    if (refuse_tmpfile(flags))                                                   \
        return -1;

extern "C" int open(const char *path, int flags, ...)
{
    MODE_ARGUMENT
    static OpenFn *real = (OpenFn *)dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    MODE_ARGUMENT
    static OpenFn *real = (OpenFn *)dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    MODE_ARGUMENT
    static OpenAtFn *real = (OpenAtFn *)dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char *path, int flags, ...)
{
    MODE_ARGUMENT
    static OpenAtFn *real = (OpenAtFn *)dlsym(RTLD_NEXT, "openat64");
    return real(dir, path, flags, mode);
}

/* ---- no linking of a descriptor ---- */

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    typedef int LinkAtFn(int, const char *, int, const char *, int);
    static LinkAtFn *real = (LinkAtFn *)dlsym(RTLD_NEXT, "linkat");
    if (wanted("IMGRESIZE_PRELOAD_NO_FLINK", "1") && (flags & AT_EMPTY_PATH)) {
        errno = ENOENT;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

/* ---- no close_range ---- */

__attribute__((constructor)) static void refuse_close_range(void)
{
    if (!wanted("IMGRESIZE_PRELOAD_NO_CLOSE_RANGE", "1"))
        return;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(ctx) != 0)
        _exit(126);
    seccomp_release(ctx);
}

/* ---- a call once confined ---- */

static int map_fd = -1;
static int confined;

extern "C" int seccomp_load(const scmp_filter_ctx ctx)
{
    typedef int LoadFn(const scmp_filter_ctx);
    static LoadFn *real = (LoadFn *)dlsym(RTLD_NEXT, "seccomp_load");
    if (wanted("IMGRESIZE_PRELOAD_CONFINED", "map-file") && map_fd < 0) {
        map_fd = memfd_create("preload", 0);  /* empty: the file-size limit is 0 */
        if (map_fd < 0)
            _exit(126);
    }
    int rc = real(ctx);
    confined = rc == 0 && getenv("IMGRESIZE_PRELOAD_CONFINED") != NULL;
    return rc;
}

extern "C" ssize_t write(int fd, const void *p, size_t n)
{
    typedef ssize_t WriteFn(int, const void *, size_t);
    static WriteFn *real = (WriteFn *)dlsym(RTLD_NEXT, "write");
    if (confined) {
        confined = 0;
        struct stat st;
        if (map_fd >= 0)
            mmap(NULL, 4096, PROT_READ, MAP_SHARED, map_fd, 0);
        else if (wanted("IMGRESIZE_PRELOAD_CONFINED", "stat"))
            stat("/", &st);
        else
            mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    return real(fd, p, n);
}
