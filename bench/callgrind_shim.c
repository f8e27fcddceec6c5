/*
 * Preloaded into the programs that bench/run.py --instructions counts under
 * callgrind, so that the decoding process runs there as it does outside:
 *
 * - seccomp_init, seccomp_load: valgrind does not implement the seccomp
 *   system call, and the decoding process refuses to decode without its
 *   filter.  Here libseccomp is told the kernel's interface level instead
 *   of asking, and the filter is built and exported to standard error, the
 *   null device there (the same work in libseccomp), but not loaded.
 * - setrlimit of RLIMIT_FSIZE, RLIMIT_AS and RLIMIT_CPU: the decoding
 *   process forbids itself to write files, which would leave callgrind's
 *   count of it empty, limits its
 *   address space to less than valgrind needs and its CPU time to a few
 *   times what decoding takes natively, well under what it takes under
 *   callgrind.  Those three limits are left as they are.
 *
 * Only for counting instructions; never for timing or anything else.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <sys/resource.h>

typedef void *scmp_filter_ctx;

scmp_filter_ctx seccomp_init(uint32_t def_action)
{
    int (*api_set)(unsigned int) = (int (*)(unsigned int))dlsym(RTLD_NEXT, "seccomp_api_set");
    scmp_filter_ctx (*real)(uint32_t) = (scmp_filter_ctx (*)(uint32_t))dlsym(RTLD_NEXT, "seccomp_init");
    if (!api_set || !real || api_set(6) != 0)
        return 0;
    return real(def_action);
}

int seccomp_load(const scmp_filter_ctx ctx)
{
    int (*export_bpf)(const scmp_filter_ctx, int) =
        (int (*)(const scmp_filter_ctx, int))dlsym(RTLD_NEXT, "seccomp_export_bpf");
    if (!export_bpf)
        return -1;
    return export_bpf(ctx, 2);  /* the null device in the decoding process */
}

int setrlimit(__rlimit_resource_t resource, const struct rlimit *limit)
{
    int (*real)(__rlimit_resource_t, const struct rlimit *) =
        (int (*)(__rlimit_resource_t, const struct rlimit *))dlsym(RTLD_NEXT, "setrlimit");
    if (resource == RLIMIT_FSIZE || resource == RLIMIT_AS || resource == RLIMIT_CPU)
        return 0;
    return real(resource, limit);
}
