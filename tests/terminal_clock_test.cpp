// The terminal's escape wait on a clock the test drives: an Esc that comes alone is Esc exactly
// when the wait is over, and not a nanosecond before. The terminal is a pseudo-terminal made
// this process's standard input, so this binary runs without a key script.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pc/devices/cpu.h"
#include "pc/dos.h"
#include "pc/host/keys.h"
#include "support/simulated_clock.h"

namespace {

constexpr std::int64_t kEscapeWait_ns = 40'000'000;

// Types `bytes` and lets the terminal read them at the clock's present time: the input's signal
// is held back until the bytes are there to read, so they are all read at once.
void typeAndRead(int master, const std::string& bytes) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, nullptr);
    _disable();
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (int waiting = 0;; ++waiting) {
        int count = 0;
        ioctl(STDIN_FILENO, FIONREAD, &count);
        if (count == static_cast<int>(bytes.size())) break;
        pollfd fd{STDIN_FILENO, POLLIN, 10};
        poll(&fd, 1, 10);
        ASSERT_LT(waiting, 3000) << "the bytes never reached the terminal";
    }
    _enable();
    pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
    int left = -1;
    ioctl(STDIN_FILENO, FIONREAD, &left);
    ASSERT_EQ(left, 0) << "the terminal has read what came";
}

// Lets the keyboard look at its sources at the clock's present time, and waits until the keys
// it found are typed (a tap's release follows on the host's own clock).
void lookAgain() {
    pc::cpu::doorbell(1);
    while (pc::keys::typing())
        usleep(1000);
}

TEST(TerminalClockTest, AnEscAloneIsEscExactlyWhenTheWaitIsOver) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_GE(dup2(slave, STDIN_FILENO), 0);
    kivtest::SimulatedClock clock;
    EXPECT_FALSE(kbhit()); // the terminal is the keyboard from here on

    typeAndRead(master, "\x1b");
    std::int64_t typed = clock.current_ns();
    clock.advance_to(typed + kEscapeWait_ns - 1);
    lookAgain();
    EXPECT_FALSE(kbhit()) << "the rest of a sequence may still come";
    clock.advance_to(typed + kEscapeWait_ns);
    lookAgain();
    ASSERT_TRUE(kbhit());
    EXPECT_EQ(getch(), 0x1B);

    // A sequence that comes within the wait is its key, however late in the wait.
    typeAndRead(master, "\x1b");
    clock.advance_ns(kEscapeWait_ns - 1);
    typeAndRead(master, "[A");
    lookAgain();
    ASSERT_TRUE(kbhit());
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(getch(), 0x48) << "Up";
    close(master);
}

} // namespace
