/*
 * Run one command and report what it cost, for the benchmark.
 *
 *   timed REPORT PROGRAM [ARG...]
 *
 * It runs PROGRAM with the given arguments, its standard streams
 * inherited, reaps it with wait4() and writes one line to the file REPORT:
 *
 *   EXIT WALL_S CPU_S PEAK_KIB
 *
 * CPU_S is user + system time of the process and of every descendant it
 * waited for; PEAK_KIB is ru_maxrss, the largest resident set of any one
 * of them.  The benchmark does not start programs itself because a
 * process started from a large one keeps that one's resident set as its
 * own peak, even across exec.
 */
#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static double seconds(const timeval &t)
{
    return t.tv_sec + t.tv_usec / 1e6;
}

static double now(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    FILE *report = fopen(argv[1], "w");
    if (!report)
        return 2;

    double start = now();
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        fclose(report);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    double wall = now() - start;

    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(report, "%d %.6f %.6f %ld\n", code, wall, seconds(ru.ru_utime) + seconds(ru.ru_stime),
            ru.ru_maxrss);
    return fclose(report) == 0 ? 0 : 2;
}
