/* Preloaded into the tool: once the decoding process has loaded its
 * system-call filter, its next write first makes one call, chosen by
 * IMGRESIZE_CONFINED_CALL:
 *
 *   map-anonymous  maps anonymous memory;
 *   map-file       maps a memory file made before the filter was loaded;
 *   stat           looks up the status of "/".
 *
 * What the call returns is ignored: the filter either lets it through or
 * ends the process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int map_fd = -1;
static int confined;
static int (*real_seccomp_load)(const void *);
static ssize_t (*real_write)(int, const void *, size_t);

/* looked up at start-up (or at the first call, should another library's
 * start-up come first): dlsym is no call to make under the filter */
__attribute__((constructor)) static void find_real_calls(void)
{
    real_seccomp_load = (int (*)(const void *))dlsym(RTLD_NEXT, "seccomp_load");
    real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
}

static int wanted(const char *call)
{
    const char *v = getenv("IMGRESIZE_CONFINED_CALL");
    return v && strcmp(v, call) == 0;
}

/* libseccomp's, whose filter context is an opaque pointer */
int seccomp_load(const void *ctx)
{
    if (wanted("map-file") && map_fd < 0) {
        map_fd = memfd_create("confined_call", 0);  /* empty: the file-size limit is 0 */
        if (map_fd < 0)
            _exit(126);
    }
    if (!real_seccomp_load)
        find_real_calls();
    int rc = real_seccomp_load(ctx);
    confined = rc == 0 && getenv("IMGRESIZE_CONFINED_CALL") != NULL;
    return rc;
}

ssize_t write(int fd, const void *p, size_t n)
{
    if (!real_write)
        find_real_calls();
    if (confined) {
        confined = 0;
        struct stat st;
        if (map_fd >= 0)
            mmap(NULL, 4096, PROT_READ, MAP_SHARED, map_fd, 0);
        else if (wanted("stat"))
            stat("/", &st);
        else
            mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    return real_write(fd, p, n);
}
