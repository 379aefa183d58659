// peak_memory FILE PROGRAM [ARG...]: runs PROGRAM and writes its peak resident memory, in KB, to
// FILE; exits as PROGRAM did. A process's peak memory includes that of the process it was forked
// from, so the benchmark, which holds many megabytes of file names, starts each program through
// this small one.
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory FILE PROGRAM [ARG...]\n");
        return 127;
    }
    const pid_t child = ::fork();
    if (child < 0) return 127;
    if (child == 0) {
        ::execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return 127;
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0)
        return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
