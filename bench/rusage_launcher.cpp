// Runs a program and writes its processor time, peak memory and context switches to a file:
// "utime stime maxrss_kib exit switches". A process started straight from the bench script would report the
// script's own memory as its peak (the peak survives exec), so the measured program is
// started from this small process instead.
//
//   qmx_rusage OUTFILE PROGRAM [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qmx_rusage OUTFILE PROGRAM [ARG...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(child, &status, 0, &ru) < 0) {
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out != nullptr) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::fprintf(out, "%ld.%06ld %ld.%06ld %ld %d %ld\n", static_cast<long>(ru.ru_utime.tv_sec),
                     static_cast<long>(ru.ru_utime.tv_usec), static_cast<long>(ru.ru_stime.tv_sec),
                     static_cast<long>(ru.ru_stime.tv_usec), ru.ru_maxrss, code,
                     ru.ru_nvcsw + ru.ru_nivcsw);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
