/*
 * The decoding process on Linux: a child of the program, made with fork.
 *
 * What it may do, once it has read the source and checked its header:
 *   - memory: an address-space limit of the file, three decoded copies of
 *     the declared image and 512 MiB of working space; no executable
 *     mappings;
 *   - CPU: 1 s plus 1 s per 2 million declared pixels, then it is killed;
 *   - files: none written (file-size limit 0, no core), none opened
 *     (Landlock, where the kernel has it), except the memory file that
 *     holds the checked bytes for the one decoder that opens by name;
 *   - system calls: a seccomp filter that allows managing memory (mapping
 *     only anonymous memory, never executable), writing to its pipe and to
 *     the null device on standard output and error, and exiting; for the
 *     by-name decoder also opening read-only, reading and closing.
 * It holds no descriptor but the null device on 0 to 2 and its pipe on 3,
 * and it dies with the program.
 */
#include "isolation.hpp"

#include "decode.hpp"
#include "protocol.hpp"
#include "../platform/posix.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int decoder_signal;

/* The decoding process's end of the pipe. */
static int channel_fd = -1;

void isolation_quit(int code)
{
    /* no exit handlers, nor a sanitizer's leak check, which the process is
     * no longer allowed to do */
    syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

/* ---- the decoding process ---- */

static void unmap_source(const uint8_t *p, size_t n)
{
    munmap((void *)p, n);
}

/* Map the source, which must be a regular file.  Anything else (a
 * device, a pipe, a folder) is refused before a byte is read: it may never
 * end, or never start.  Opening without blocking keeps a pipe with no
 * writer from holding the run. */
static bool read_source(const char *path, Bytes &bytes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (uint64_t)st.st_size <= MAX_SOURCE_BYTES;
    if (ok && st.st_size > 0) {
        void *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            bytes.p = (const uint8_t *)map;
            bytes.n = (size_t)st.st_size;
            bytes.release = unmap_source;  /* once the checks have made a copy */
        }
    }
    close(fd);
    return ok;
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

/* Memory for the file, a decoded copy at up to 4 bytes per pixel with its
 * row table, and the decoders' working space, which for JPEG is another
 * copy; CPU time far beyond what decoding that many pixels takes; no file
 * writing, no core. */
static void limit_resources(const Declared &d, size_t file_bytes)
{
    long long rows = d.h < 0 ? -d.h : d.h;  /* negative for top-down rows */
    uint64_t pixel_bytes = (uint64_t)image_bytes(d.w, rows);
    rlimit cpu;
    cpu.rlim_cur = cpu.rlim_max = 1 + (uint64_t)(d.w * rows) / 2000000;
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    setrlimit(RLIMIT_CORE, &none);
#ifndef UNDER_ASAN  /* the sanitizer's shadow memory needs the address space */
    rlimit as;
    as.rlim_cur = as.rlim_max = (rlim_t)(file_bytes + 3 * pixel_bytes + (512ULL << 20));
    setrlimit(RLIMIT_AS, &as);
#else
    (void)file_bytes;
    (void)pixel_bytes;
#endif
}

/* No file-system access.  The memory file that holds the checked copy of
 * the source is not on a file system these rules cover, so a decoder that
 * opens it by name still can. */
static void restrict_filesystem(void)
{
    long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return;  /* not offered by this kernel; the system-call filter still holds */
    landlock_ruleset_attr attr = {};
    /* Every right of the first version, then linking across folders (2)
     * and truncating (3, bit 14, newer than these headers). */
    attr.handled_access_fs = (1ULL << 13) - 1;
    if (abi >= 2)
        attr.handled_access_fs |= 1ULL << 13;
    if (abi >= 3)
        attr.handled_access_fs |= 1ULL << 14;
    int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0)
        isolation_quit(REFUSED);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        isolation_quit(REFUSED);
    close(ruleset);
}

/* From here on the process may manage its memory, write to the pipe and
 * exit; for the decoder that opens its input by name (the checked copy in
 * memory), also open files for reading and read them: the file-system
 * rules leave it nothing else to open. */
static void filter_system_calls(int out_fd, bool may_open)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        isolation_quit(REFUSED);
    int rc = 0;
    for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
                     SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn)})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    /* memory, but never executable, and never a file's: no descriptor can
     * be mapped */
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 2,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                           SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    /* the pipe, and the null device on standard output and error, where a
     * decoder's warnings go */
    for (int fd : {out_fd, 1, 2})
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                               SCMP_A0(SCMP_CMP_EQ, (scmp_datum_t)fd));
#ifdef UNDER_ASAN  /* the sanitizer switches stacks around calls that do not return */
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0);
#endif
    if (may_open) {
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY));
        for (int call : {SCMP_SYS(read), SCMP_SYS(lseek), SCMP_SYS(close)})
            rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
    }
    if (rc != 0 || seccomp_load(ctx) != 0)
        isolation_quit(REFUSED);
    seccomp_release(ctx);
}

void isolation_confine(const Declared &declared, size_t file_bytes, bool by_name)
{
    limit_resources(declared, file_bytes);
    restrict_filesystem();
    filter_system_calls(channel_fd, by_name);
}

/* The checked bytes in a memory file, named through /proc.  The file-system
 * rules do not cover such a file, so the decoder can still open it.  Without
 * /proc (a minimal container or chroot) there is no such name. */
std::string isolation_name_for(const Bytes &bytes)
{
    int fd = memfd_create("source", MFD_CLOEXEC);
    if (fd < 0)
        return "";
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (access(name.c_str(), R_OK) != 0) {
        close(fd);
        return "";
    }
    for (size_t done = 0; done < bytes.size();) {
        ssize_t k = write(fd, bytes.p + done, bytes.size() - done);
        if (k <= 0) {
            close(fd);
            return "";
        }
        done += (size_t)k;
    }
    return name;
}

void isolation_send(const void *p, size_t n)
{
    if (!write_all(channel_fd, p, n))
        isolation_quit(REFUSED);
}

/* Close every descriptor from 4 up by listing what is open; false if
 * the list cannot be read (no /proc). */
static bool close_listed(void)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    std::vector<int> open_fds;
    for (dirent *e; (e = readdir(dir)) != NULL;) {
        char *end;
        long fd = strtol(e->d_name, &end, 10);
        if (*end == '\0' && end != e->d_name && fd >= 4 && fd != dirfd(dir))
            open_fds.push_back((int)fd);
    }
    closedir(dir);
    for (int fd : open_fds)
        close(fd);
    return true;
}

/* Close every descriptor the process inherited but 0 to 2 and the pipe,
 * which moves to 3: whatever the caller left open must not be within the
 * decoder's reach.  One call where the kernel has close_range and no filter
 * refuses it; else by listing what is open; else every number below the
 * hard limit on open files (a descriptor may be above the soft one), up to
 * 2^20, the kernel's default ceiling for that limit, so that a huge limit
 * in a container does not cost minutes.  Returns the pipe's new number. */
static int close_inherited(int out_fd)
{
    if (out_fd != 3) {
        if (dup2(out_fd, 3) != 3)
            isolation_quit(REFUSED);
        out_fd = 3;
    }
    if (syscall(SYS_close_range, 4U, ~0U, 0U) == 0 || close_listed())
        return out_fd;
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        isolation_quit(REFUSED);
    rlim_t end = std::min<rlim_t>(files.rlim_max, (rlim_t)1 << 20);
    for (rlim_t fd = 4; fd < end; fd++)
        close((int)fd);
    return out_fd;
}

/* The decoding process: it never returns. */
[[noreturn]] static void run_decoder(const char *path, int out_fd, pid_t parent)
{
    /* Die with the parent; if it has gone already, nobody waits for us. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        isolation_quit(REFUSED);
    /* the program's handlers are not for us; what the caller ignored (a
     * hang-up under nohup, say) stays ignored */
    default_own_signals();
    /* Nothing it does may reach the console, and a file-size limit must
     * not apply to an inherited standard output that is a file. */
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        isolation_quit(REFUSED);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null_fd, fd);
    if (null_fd > 2)
        close(null_fd);
    channel_fd = close_inherited(out_fd);

    Bytes bytes;
    if (!read_source(path, bytes))
        isolation_quit(REFUSED);
    decode_source(path, bytes);
}

/* ---- the program's side ---- */

struct Decoding {
    int fd;
    pid_t pid;
};

Decoding *isolation_adopt(int fd, pid_t pid)
{
    return new Decoding{fd, pid};
}

Decoding *isolation_start(const char *path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return NULL;
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        close(fds[0]);
        close(fds[1]);
        return NULL;
    }
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  /* fewer round trips; best effort */
    fflush(stdout);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return NULL;
    }
    if (pid == 0) {
        close(fds[0]);
        run_decoder(path, fds[1], parent);
    }
    close(fds[1]);
    return isolation_adopt(fds[0], pid);
}

bool isolation_read(Decoding *d, void *p, size_t n)
{
    return read_all(d->fd, p, n);
}

bool isolation_finish(Decoding *d)
{
    close(d->fd);  /* a child still writing now gets EPIPE and stops */
    int status;
    pid_t ended;
    while ((ended = waitpid(d->pid, &status, 0)) < 0 && errno == EINTR)
        ;
    bool waited = ended == d->pid;
    delete d;
    if (!waited)
        return false;
    decoder_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == DECODED;
}
