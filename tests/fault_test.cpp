// How a fault ends the program, each case in a program of its own: a forbidden access or another
// real fault gives one line and status 1, with the terminal put back; a fault signal sent from
// outside ends the program by that same signal, with the terminal put back too.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

const char* const kProbe = FAULTPROBE_PATH;

kivtest::RunResult Probe(const std::vector<std::string>& args, const char* mode = nullptr) {
    kivtest::RunOptions options;
    options.args = args;
    if (mode) options.env = {{"MODE", mode}};
    return kivtest::run(kProbe, options);
}

TEST(FaultTest, EveryAccessTheProgramMayNotMakeEndsItWithOneLineNamingWhatIsThere) {
    struct Case {
        std::vector<std::string> args;
        const char* line; // null: the access is allowed
        const char* mode = nullptr;
    };
    const Case cases[] = {
        {{"0", "r"},
         "kivpc: read from 0x00000 through a null pointer (the real-mode interrupt table is "
         "there, which the machine keeps for itself)\n"},
        {{"10", "w"},
         "kivpc: write to 0x00010 through a null pointer (the real-mode interrupt table is "
         "there, which the machine keeps for itself)\n"},
        {{"0", "x"},
         "kivpc: jump to 0x00000 through a null pointer (the real-mode interrupt table is "
         "there, which the machine keeps for itself)\n"},
        {{"417", "r"},
         "kivpc: read from 0x00417 through a null pointer (the BIOS data area is there, which "
         "the machine keeps for itself)\n"},
        {{"8000", "w"},
         "kivpc: write to 0x08000 in DOS's own memory, which the machine keeps for itself\n"},
        {{"10000", "w"}, nullptr}, // conventional memory is the program's
        {{"C0000", "w"}, "kivpc: write to 0xC0000 in the video BIOS ROM, which is read-only\n"},
        {{"C7FFF", "r"}, nullptr},
        {{"F0000", "w"}, "kivpc: write to 0xF0000 in the system BIOS ROM, which is read-only\n"},
        {{"FFFFE", "r"}, nullptr}, // the model byte
        {{"110000", "r"}, "kivpc: read from 0x110000, where no memory is mapped\n"},
        {{"extended-end", "w"}, nullptr}, // checked by its own prefix below
        // Inside the card's range the card names what is there.
        {{"B0000", "w"},
         "kivpc: write to 0xB0000, where the video card maps no memory in mode 101h\n",
         "101"},
    };
    for (const Case& c : cases) {
        std::string what = c.args[0] + " " + c.args[1];
        kivtest::RunResult r = Probe(c.args, c.mode);
        if (c.args[0] == "extended-end") {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err.rfind("kivpc: write to 0x", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(", just past the end of extended memory ("), std::string::npos)
                << r.err;
        } else if (c.line) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, c.line) << what;
        } else {
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.err, "") << what;
        }
        EXPECT_EQ(r.out.find("survived") != std::string::npos,
                  c.line == nullptr && c.args[0] != "extended-end")
            << what;
    }
}

TEST(FaultTest, EveryOtherFaultOfTheProgramEndsItWithOneLine) {
    struct Case {
        const char* what;
        const char* begins;
        const char* ends;
    };
    const Case cases[] = {
        {"divide", "kivpc: the program divided by zero at 0x", "\n"},
        {"invalid", "kivpc: the program ran an invalid instruction at 0x", "\n"},
        {"code", "kivpc: write to 0x", ", which is read-only\n"},
        {"recurse", "kivpc: the program's stack overflowed\n", ""},
        // An interrupt handler entered again inside itself until the stack is gone.
        {"nest", "kivpc: the program's stack overflowed (in the handler of IRQ 5, nested ",
         " deep)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::RunResult r = Probe({c.what});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.begins, 0), 0u) << r.err;
        std::string ends = c.ends;
        ASSERT_GE(r.err.size(), std::string(c.begins).size() + ends.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - ends.size()), ends) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out.find("survived"), std::string::npos);
    }
}

// ---- With the terminal as the keyboard ----

struct OnPty {
    pid_t pid = -1;
    int master = -1;
    std::string out; // what the program wrote to the terminal, standard error included
};

OnPty StartOnPty(const std::vector<std::string>& args) {
    OnPty run;
    run.pid = kivtest::start_on_pty(kProbe, args, &run.master);
    return run;
}

// Collects the program's output until `until` appears (true) or, with an empty `until`, until
// it ends; gives up after five seconds (once the program has closed the terminal, poll returns
// at once, so the time is the clock's).
bool Collect(OnPty& run, const std::string& until, int* status = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{run.master, POLLIN, 0};
        char buffer[256];
        ssize_t n = poll(&fd, 1, 10) > 0 ? read(run.master, buffer, sizeof buffer) : 0;
        if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
        if (!until.empty() && run.out.find(until) != std::string::npos) return true;
        if (until.empty() && waitpid(run.pid, status, WNOHANG) == run.pid) return true;
        if (n < 0) usleep(1000);
    }
    return false;
}

bool Cooked(int master) {
    termios t{};
    tcgetattr(master, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

void Finish(OnPty& run, int* status) {
    if (!Collect(run, "", status)) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, status, 0);
        ADD_FAILURE() << "the program ran on: " << run.out;
    }
}

TEST(FaultTest, AFaultSignalSentFromOutsideEndsTheProgramByThatSignalWithTheTerminalBack) {
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(strsignal(signal));
        OnPty run = StartOnPty({"wait"});
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(Collect(run, "waiting")) << run.out;
        for (int i = 0; i < 300 && Cooked(run.master); ++i) // the terminal goes raw at boot
            usleep(10'000);
        ASSERT_FALSE(Cooked(run.master));
        kill(run.pid, signal);
        int status = 0;
        Finish(run, &status);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(Cooked(run.master));
        EXPECT_EQ(run.out.find("survived"), std::string::npos);
        close(run.master);
    }
}

TEST(FaultTest, AFaultOfTheProgramPutsTheTerminalBackBeforeItsLine) {
    for (const char* what : {"recurse", "nest"}) {
        SCOPED_TRACE(what);
        OnPty run = StartOnPty({what});
        ASSERT_GT(run.pid, 0);
        int status = 0;
        Finish(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run.out.find("kivpc: the program's stack overflowed"), std::string::npos)
            << run.out;
        EXPECT_TRUE(Cooked(run.master));
        close(run.master);
    }
}

} // namespace
