// What the decoding process may no longer do once it is confined.  Each
// case forks a child that confines itself as the decoding process does,
// for a small declared image, then takes one step: a forbidden step must
// end the child by SIGSYS (the system-call filter) or fail (the address-
// space limit, the file-system rules); an allowed one must work.
#include "../decoder/isolation.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A step's outcome, as the child's exit code: the step worked, or it
// failed with an error.  A filtered call never returns.
enum { WORKED = 10, FAILED = 11 };

int outcome(bool worked) { return worked ? WORKED : FAILED; }

int exec_mapping()
{
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return outcome(p != MAP_FAILED);
}

int exec_protection()
{
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return FAILED;
    return outcome(mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0);
}

int plain_mapping()
{
    void *p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return FAILED;
    memset(p, 1, 1 << 20);
    return WORKED;
}

// Far more than the file, three copies of a 4 x 4 image and the working
// space allow.
int huge_mapping()
{
    void *p = mmap(nullptr, (size_t)2 << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return outcome(p != MAP_FAILED);
}

int read_only_open() { return outcome(open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0); }
int open_for_writing() { return outcome(open("/dev/null", O_WRONLY | O_CLOEXEC) >= 0); }
int write_to_output() { return outcome(write(1, "x", 1) == 1); }
int write_elsewhere() { return outcome(write(0, "x", 1) == 1); }
int make_socket() { return outcome(socket(AF_INET, SOCK_STREAM, 0) >= 0); }
int start_process() { return outcome(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) >= 0); }

int run_program()
{
    char *argv[] = {(char *)"/bin/true", nullptr};
    execve("/bin/true", argv, environ);
    return FAILED;
}

bool landlock_offered() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) >= 1; }

struct Step {
    const char *name;
    int (*step)();
    bool by_name;  // confined as for the decoder that opens its input by name
    int signal;    // the signal that must end the child, or 0
    int code;      // else the exit code it must end with
};

void PrintTo(const Step &s, std::ostream *os) { *os << s.name; }

const Step steps[] = {
    {"executable_mapping", exec_mapping, false, SIGSYS, 0},
    {"executable_protection", exec_protection, false, SIGSYS, 0},
    {"plain_mapping", plain_mapping, false, 0, WORKED},
    {"beyond_the_address_limit", huge_mapping, false, 0, FAILED},
    {"open", read_only_open, false, SIGSYS, 0},
    {"open_by_name_outside_the_memory_file", read_only_open, true, 0, FAILED},
    {"open_for_writing_by_name", open_for_writing, true, SIGSYS, 0},
    {"write_to_the_null_output", write_to_output, false, 0, WORKED},
    {"write_to_another_descriptor", write_elsewhere, false, SIGSYS, 0},
    {"socket", make_socket, false, SIGSYS, 0},
    {"new_process", start_process, false, SIGSYS, 0},
    {"run_a_program", run_program, false, SIGSYS, 0},
};

class Confinement : public testing::TestWithParam<Step> {};

TEST_P(Confinement, ForbiddenStepsEndTheProcess)
{
    const Step &s = GetParam();
#ifdef IMGRESIZE_SANITIZED
    if (s.step == huge_mapping)
        GTEST_SKIP() << "no address-space limit under the sanitizers, whose shadow memory needs it";
#endif
    if (s.by_name && s.code == FAILED && !landlock_offered())
        GTEST_SKIP() << "this kernel offers no Landlock rules";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // the decoding process's standard descriptors: the null device
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++)
            dup2(null_fd, fd);
        isolation_confine(Declared{4, 4}, 100, s.by_name);
        isolation_quit(s.step());
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    if (s.signal) {
        ASSERT_TRUE(WIFSIGNALED(ws)) << "exit code " << WEXITSTATUS(ws);
        EXPECT_EQ(WTERMSIG(ws), s.signal) << strsignal(WTERMSIG(ws));
    } else {
        ASSERT_TRUE(WIFEXITED(ws)) << "ended by " << strsignal(WTERMSIG(ws));
        EXPECT_EQ(WEXITSTATUS(ws), s.code);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, Confinement, testing::ValuesIn(steps),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
