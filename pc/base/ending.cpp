#include "pc/base/ending.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pc {
namespace {

constexpr int kMaxRestorers = 8;
void (*restorers[kMaxRestorers])() = {};
int restorerCount = 0;
std::atomic<bool> ending{false};

} // namespace

void add_restorer(void (*restore)()) {
    for (int i = 0; i < restorerCount; ++i)
        if (restorers[i] == restore) return;
    if (restorerCount < kMaxRestorers) restorers[restorerCount++] = restore;
}

void run_restorers() {
    for (int i = 0; i < restorerCount; ++i)
        restorers[i]();
}

bool shutting_down() {
    return ending;
}

void begin_shutdown() {
    ending = true;
}

void fail(int status, const char* format, ...) {
    run_restorers();
    std::fflush(stdout);
    std::fputs("kivpc: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(status);
}

void start_thread(void* (*body)(void*), void* argument) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, body, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error) fail(1, "cannot start a host thread: %s", std::strerror(error));
    pthread_detach(thread);
}

} // namespace pc
