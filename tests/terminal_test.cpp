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

// Reads what the program writes to the terminal into `out` until it holds `wanted` (true) or
// the time is up.
bool readUntil(const PtyRun& run, std::string* out, const std::string& wanted) {
    for (int waited = 0; waited < 5000; waited += 10) {
        if (out->find(wanted) != std::string::npos) return true;
        pollfd fd{run.master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char buffer[256];
            ssize_t n = read(run.master, buffer, sizeof buffer);
            if (n > 0) out->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return out->find(wanted) != std::string::npos;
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

void type(const PtyRun& run, const std::string& bytes) {
    ASSERT_EQ(write(run.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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

// What the program asks the terminal, and how it switches the key reports on and off.
const std::string kQuery = "\x1b[?u\x1b[c";
const std::string kEnable = "\x1b[>15u\x1b[?1004h";
const std::string kDisable = "\x1b[<u\x1b[?1004l";
// A terminal's answers: the protocol's flags, and the device attributes every terminal sends.
const std::string kFlagsAnswer = "\x1b[?0u";
const std::string kAttributesAnswer = "\x1b[?62;22c";

// A program that reads scan codes, on a terminal that speaks the protocol, once it is on.
PtyRun startEnhanced(const char* count, std::string* out) {
    PtyRun run = startOnPty("scan", count);
    EXPECT_TRUE(readUntil(run, out, kQuery));
    type(run, kFlagsAnswer + kAttributesAnswer);
    EXPECT_TRUE(readUntil(run, out, kEnable));
    return run;
}

TEST(TerminalTest, TypedKeysArriveAndTheTerminalIsRestored) {
    // A terminal that stays silent when asked, and one that only reports what it is: both are
    // typed on as before.
    for (const std::string& answer : {std::string(), kAttributesAnswer}) {
        SCOPED_TRACE(answer.empty() ? "no answer" : "attributes only");
        PtyRun run = startOnPty("read", "4");
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(waitForRaw(run.master));
        // Typed while the program still waits for an answer: the keys are kept.
        type(run, answer + "aB\x1b[A");
        int status = 0;
        std::string out = readUntilExit(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // Output still returns the carriage at each new line; the arrow is 0 then its scan code.
        EXPECT_EQ(out, kQuery + "97\r\n66\r\n0\r\n72\r\n");
        EXPECT_TRUE(canonical(run.master));
        close(run.master);
    }
}

struct Typed {
    const char* bytes;
    const char* codes; // what reaches port 60h
};

TEST(TerminalTest, CharactersAndSequencesBecomePressAndRelease) {
    const Typed cases[] = {
        {"a", "1E 9E"},
        {"A", "2A 1E 9E AA"},               // Shift where the character needs it
        {"\x01", "1D 1E 9E 9D"},            // Ctrl+A
        {"\x1b[1;2A", "2A E0 48 E0 C8 AA"}, // Shift+Up
        {"\x1b[15~", "3F BF"},              // F5
        {"\x1bx", "38 2D AD B8"},           // Alt+X, not Esc and then X
        {"\x1b", "01 81"},                  // Esc alone
    };
    for (const Typed& t : cases) {
        SCOPED_TRACE(t.codes);
        std::string expected = std::string(t.codes) + "\r\n";
        std::string count = std::to_string((expected.size() - 1) / 3);
        PtyRun run = startOnPty("scan", count.c_str());
        ASSERT_GT(run.pid, 0);
        std::string out;
        ASSERT_TRUE(readUntil(run, &out, kQuery));
        type(run, kAttributesAnswer + t.bytes);
        int status = 0;
        out += readUntilExit(run, &status);
        EXPECT_EQ(out, kQuery + expected);
        close(run.master);
    }
}

TEST(TerminalTest, KeyReportsBecomeRealPressesRepeatsAndReleases) {
    std::string out;
    PtyRun run = startEnhanced("19", &out);
    ASSERT_GT(run.pid, 0);
    type(run,
         "\x1b[57441;2u"                      // left Shift down
         "\x1b[97;2u\x1b[97;2:2u\x1b[97;2:3u" // A pressed, repeated, released
         "\x1b[57441;1:3u"                    // left Shift up
         "\x1b[A\x1b[1;1:3A"                  // Up
         "\x1b[57448;5u\x1b[57448;1:3u"       // right Ctrl alone
         "\x1b[13~\x1b[13;1:3~"               // F3
         "\x1b[1092::97u\x1b[1092::97;1:3u"   // another layout's letter on the A key
         "\x1b[27u\x1b[27;1:3u");             // Esc
    int status = 0;
    out += readUntilExit(run, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, kQuery + kEnable +
                       "2A 1E 1E 9E AA E0 48 E0 C8 E0 1D E0 9D 3D BD 1E 9E 01 81\r\n" + kDisable);
    EXPECT_TRUE(canonical(run.master));
    close(run.master);
}

TEST(TerminalTest, KeysHeldWhenTheTerminalLosesTheFocusAreReleased) {
    std::string out;
    PtyRun run = startEnhanced("6", &out);
    ASSERT_GT(run.pid, 0);
    type(run, "\x1b[57441;2u\x1b[97;2u\x1b[98u\x1b[98;1:3u" // Shift and A held, B typed
              "\x1b[O");                                    // the focus goes elsewhere
    int status = 0;
    out += readUntilExit(run, &status);
    EXPECT_EQ(out, kQuery + kEnable + "2A 1E 30 B0 9E AA\r\n" + kDisable);
    close(run.master);
}

struct Ending {
    const char* how;
    const char* typed; // after the reports are on; empty: the test sends SIGTERM
    bool signaled;
    int code; // exit status, or the signal
};

TEST(TerminalTest, KeyReportsAreSwitchedOffHoweverTheProgramEnds) {
    const Ending endings[] = {
        {"exit", "\x1b[97u\x1b[97;1:3u", false, 0},
        {"SIGTERM", "", true, SIGTERM},
        {"Ctrl+C", "\x1b[99;5u", true, SIGINT}, // still the terminal's interrupt
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.how);
        std::string out;
        PtyRun run = startEnhanced("2", &out);
        ASSERT_GT(run.pid, 0);
        if (*e.typed)
            type(run, e.typed);
        else
            kill(run.pid, SIGTERM);
        int status = 0;
        out += readUntilExit(run, &status);
        if (e.signaled)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.code) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == e.code) << status;
        EXPECT_EQ(out.substr(out.size() - kDisable.size()), kDisable) << out;
        EXPECT_TRUE(canonical(run.master));
        close(run.master);
    }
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
