/* Preloaded into the tool: close_range is refused with ENOSYS, as on
 * kernels before 5.9 and under container filters.  A filter loaded at
 * start-up does it; the decoding process inherits it. */
#define _GNU_SOURCE
#include <errno.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

__attribute__((constructor)) static void refuse_close_range(void)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(ctx) != 0)
        _exit(126);
    seccomp_release(ctx);
}
