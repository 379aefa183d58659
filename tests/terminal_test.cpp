// The terminal as the keyboard: a program on a pseudo-terminal reads typed keys, and leaves the
// terminal as it found it however it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

const char* const probe = KEYPROBE_PATH;

struct PtyRun {
    pid_t pid = -1;
    int master = -1;
};

PtyRun startOnPty(const char* mode, const char* count) {
    PtyRun run;
    run.pid = forkpty(&run.master, nullptr, nullptr, nullptr);
    if (run.pid == 0) {
        unsetenv("KIVPC_KEYS");
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(probe, probe, mode, count, static_cast<char*>(nullptr));
        _exit(127);
    }
    return run;
}

std::string readUntilExit(const PtyRun& run, int* status) {
    std::string out;
    for (int waited = 0; waited < 5000; waited += 10) {
        pollfd fd{run.master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char buffer[256];
            ssize_t n = read(run.master, buffer, sizeof buffer);
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        if (waitpid(run.pid, status, WNOHANG) == run.pid) return out;
    }
    kill(run.pid, SIGKILL);
    waitpid(run.pid, status, 0);
    return out;
}

bool canonical(int master) {
    termios t{};
    tcgetattr(master, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Waits until the program has put the terminal into raw mode.
bool waitForRaw(int master) {
    for (int i = 0; i < 300; ++i) {
        if (!canonical(master)) return true;
        usleep(10'000);
    }
    return false;
}

TEST(TerminalTest, TypedKeysArriveAndTheTerminalIsRestored) {
    PtyRun run = startOnPty("read", "4");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitForRaw(run.master));
    ASSERT_EQ(write(run.master, "aB\x1b[A", 5), 5);
    int status = 0;
    std::string out = readUntilExit(run, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Output still returns the carriage at each new line; the arrow is 0 then its scan code.
    EXPECT_EQ(out, "97\r\n66\r\n0\r\n72\r\n");
    EXPECT_TRUE(canonical(run.master));
    close(run.master);
}

TEST(TerminalTest, TerminalIsRestoredWhenTheProgramIsTerminated) {
    PtyRun run = startOnPty("read", "1");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitForRaw(run.master));
    kill(run.pid, SIGTERM);
    int status = 0;
    readUntilExit(run, &status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(canonical(run.master));
    close(run.master);
}

} // namespace
