// The terminal as the keyboard: a program on a pseudo-terminal reads typed keys, and leaves the
// terminal as it found it however it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/subprocess.h"

namespace {

const char* const probe = KEYPROBE_PATH;

struct PtyRun {
    pid_t pid = -1;
    int master = -1;
};

PtyRun startOnPty(const char* mode, const char* count) {
    std::vector<std::string> args{mode};
    if (count) args.push_back(count);
    PtyRun run;
    run.pid = kivtest::start_on_pty(probe, args, &run.master);
    return run;
}

// Every wait below is for an event; this bound only ends a test that has failed already.
constexpr int kGiveUp_ms = 30000;

// Reads what the program writes to the terminal into `out` until it holds `wanted` (true) or
// the time is up.
bool readUntil(const PtyRun& run, std::string* out, const std::string& wanted) {
    for (int waited = 0; waited < kGiveUp_ms; waited += 10) {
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
    for (int waited = 0; waited < kGiveUp_ms; waited += 10) {
        pollfd fd{run.master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char buffer[256];
            ssize_t n = read(run.master, buffer, sizeof buffer);
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        if (waitpid(run.pid, status, WNOHANG) == run.pid) {
            // What it wrote just before it ended may still wait in the terminal.
            char buffer[256];
            for (ssize_t n;
                 poll(&fd, 1, 0) > 0 && (n = read(run.master, buffer, sizeof buffer)) > 0;)
                out.append(buffer, static_cast<std::size_t>(n));
            return out;
        }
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
    for (int i = 0; i < kGiveUp_ms / 10; ++i) {
        if (!canonical(master)) return true;
        usleep(10'000);
    }
    return false;
}

// What the program asks the terminal, and how it switches the key reports on and off.
const std::string kQuery = "\x1b[?u\x1b[c";
const std::string kEnable = "\x1b[>15u\x1b[?u\x1b[?1004h"; // and asks which flags it took
const std::string kDisable = "\x1b[<u\x1b[?1004l";
// A terminal's answers: the protocol's flags, and the device attributes every terminal sends.
const std::string kFlagsAnswer = "\x1b[?0u";
const std::string kAttributesAnswer = "\x1b[?62;22c";

// A program that reads scan codes, on a terminal that speaks the protocol, once it is on; the
// terminal takes the flags `took` (all four by default).
PtyRun startEnhanced(const char* count, std::string* out, const std::string& took = "15") {
    PtyRun run = startOnPty("scan", count);
    EXPECT_TRUE(readUntil(run, out, kQuery));
    type(run, kFlagsAnswer + kAttributesAnswer);
    EXPECT_TRUE(readUntil(run, out, kEnable));
    type(run, "\x1b[?" + took + "u");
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
    std::string bytes;
    const char* codes; // what reaches port 60h
};

TEST(TerminalTest, CharactersAndSequencesBecomePressAndRelease) {
    const Typed cases[] = {
        {"a", "1E 9E"},
        {"A", "2A 1E 9E AA"},                  // Shift where the character needs it
        {"\x01", "1D 1E 9E 9D"},               // Ctrl+A
        {"\x1b[1;2A", "2A E0 48 E0 C8 AA"},    // Shift+Up
        {"\x1b[15~", "3F BF"},                 // F5
        {"\x1bx", "38 2D AD B8"},              // Alt+X, not Esc and then X
        {"\x1b", "01 81"},                     // Esc alone
        {"\x1b[Z", "2A 0F 8F AA"},             // Shift+Tab
        {std::string(1, '\0'), "1D 39 B9 9D"}, // Ctrl+Space
        {"\x1f", "2A 1D 0C 8C 9D AA"},         // Ctrl+_, the shifted minus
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
    PtyRun run = startEnhanced("21", &out);
    ASSERT_GT(run.pid, 0);
    type(run,
         "\x1b[57441;2u"                      // left Shift down
         "\x1b[97;2u\x1b[97;2:2u\x1b[97;2:3u" // A pressed, repeated, released
         "\x1b[57441;1:3u"                    // left Shift up
         "\x1b[A\x1b[1;1:3A"                  // Up
         "\x1b[57448;5u\x1b[57448;1:3u"       // right Ctrl alone
         "\x1b[13~\x1b[13;1:3~"               // F3
         "\x1b[1092::97u\x1b[1092::97;1:3u"   // another layout's letter on the A key
         "\x1b[60u\x1b[60;1:3u"               // the ISO key, which alone types '<' unshifted
         "\x1b[27u\x1b[27;1:3u");             // Esc
    int status = 0;
    out += readUntilExit(run, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, kQuery + kEnable +
                       "2A 1E 1E 9E AA E0 48 E0 C8 E0 1D E0 9D 3D BD 1E 9E 56 D6 01 81\r\n" +
                       kDisable);
    EXPECT_TRUE(canonical(run.master));
    close(run.master);
}

TEST(TerminalTest, KeysHeldWhenTheTerminalLosesTheFocusAreReleased) {
    std::string out;
    PtyRun run = startEnhanced("6", &out);
    ASSERT_GT(run.pid, 0);
    type(run, "\x1b[57441;2u\x1b[97;2u\x1b[98;2u\x1b[98;2:3u" // Shift and A held, B typed
              "\x1b[O");                                      // the focus goes elsewhere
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

// The mouse driver's user on the terminal: once it resets the driver, the terminal's mouse
// reports are on (every motion, SGR form), move its mouse cell by cell, and are off again
// however it ends. The pty has no size, so the machine counts 80 x 25 cells over the text
// screen's 640 x 400 pixels: cell 11, 3 is the driver's 80, 16.
TEST(TerminalTest, MouseReportsMoveTheMouseAndAreSwitchedOffHoweverTheProgramEnds) {
    const std::string mouseOn = "\x1b[?1003h\x1b[?1006h", mouseOff = "\x1b[?1006l\x1b[?1003l";
    const Ending endings[] = {{"exit", "\x1b", false, 0}, {"SIGTERM", "", true, SIGTERM}};
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.how);
        PtyRun run = startOnPty("mouse", nullptr);
        std::string out;
        ASSERT_TRUE(readUntil(run, &out, "reset FFFF 2\r\n"));
        EXPECT_EQ(out, kQuery + mouseOn + "reset FFFF 2\r\n");
        out.clear();
        // Left down at 11,3, dragged to 21,3 and up; the wheel is no button of the PC's. (Bytes
        // typed just before a signal could reach the terminal after it is put back, and be
        // echoed: the signal comes alone.)
        if (*e.typed) {
            type(run, "\x1b[<0;11;3M\x1b[<32;21;3M\x1b[<0;21;3m\x1b[<64;21;3M");
            type(run, e.typed); // Esc: the probe ends
        } else {
            kill(run.pid, SIGTERM);
        }
        int status = 0;
        out += readUntilExit(run, &status);
        if (e.signaled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.code) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(out, "3 1 80,16\r\n1 1 160,16\r\n4 0 160,16\r\nkey 01\r\nkey 81\r\n"
                           "pressed 0: 1 at 80,16\r\npressed 1: 0 at 0,0\r\n"
                           "released 0: 1 at 160,16\r\nreleased 1: 0 at 0,0\r\n" +
                               mouseOff);
        }
        ASSERT_GE(out.size(), mouseOff.size());
        EXPECT_EQ(out.substr(out.size() - mouseOff.size()), mouseOff) << out;
        EXPECT_TRUE(canonical(run.master));
        close(run.master);
    }
}

struct Report {
    const char* how;
    const char* typed;
    const char* codes; // what reaches port 60h, or null when the program ends by SIGINT
};

TEST(TerminalTest, CtrlCIsTheInterruptWhateverLocksAreOn) {
    const Report reports[] = {
        {"Ctrl+C", "\x1b[99;5u", nullptr},
        {"with Caps Lock", "\x1b[99;69u", nullptr},
        {"with Num Lock", "\x1b[99;133u", nullptr},
        {"with both locks", "\x1b[99;197u", nullptr},
        {"another layout's letter on the C key", "\x1b[1089::99;197u", nullptr},
        {"Ctrl+Alt+C", "\x1b[99;7u\x1b[99;7:3u", "2E AE"},
        {"Ctrl+Shift+C with Num Lock", "\x1b[99;134u\x1b[99;134:3u", "2E AE"},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.how);
        std::string out;
        PtyRun run = startEnhanced("2", &out);
        ASSERT_GT(run.pid, 0);
        type(run, r.typed);
        int status = 0;
        out += readUntilExit(run, &status);
        if (r.codes) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(out, kQuery + kEnable + r.codes + "\r\n" + kDisable);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << out;
        }
        EXPECT_TRUE(canonical(run.master));
        close(run.master);
    }
}

struct Took {
    const char* flags; // as the terminal answers which it took
    const char* typed;
    const char* codes;
};

TEST(TerminalTest, OnlyTheKeyReportsTheTerminalTookAreReliedOn) {
    const Took cases[] = {
        // Everything: the modifier keys are reported as keys of their own.
        {"15", "\x1b[57442;5u\x1b[97;5u\x1b[97;5:3u\x1b[57442;1:3u", "1D 1E 9E 9D"},
        // Releases, but no modifier keys: the report's modifiers are held around the key.
        {"3", "\x1b[97;5u\x1b[97;5:2u\x1b[97;5:3u", "1D 1E 1E 9E 9D"},
        // No event types: every report is a press and release.
        {"1", "\x1b[97;5u\x1b[98u", "1D 1E 9E 9D 30 B0"},
        // Nothing taken: the terminal types as a plain one.
        {"0", "\x01", "1D 1E 9E 9D"},
    };
    for (const Took& t : cases) {
        SCOPED_TRACE(t.flags);
        std::string codes = std::string(t.codes) + "\r\n";
        std::string count = std::to_string(codes.size() / 3);
        std::string out;
        PtyRun run = startEnhanced(count.c_str(), &out, t.flags);
        ASSERT_GT(run.pid, 0);
        type(run, t.typed);
        int status = 0;
        out += readUntilExit(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(out, kQuery + kEnable + codes + kDisable);
        close(run.master);
    }
}

// A process run on the terminal by forkpty leads a session of its own, with no job-control
// shell above it: its process group is orphaned, and a stop signal would be discarded.
TEST(TerminalTest, CtrlZWhereNothingCouldContinueTheProgramLeavesTheTerminalRaw) {
    {
        SCOPED_TRACE("key reports: Ctrl+Z is an ordinary key");
        std::string out;
        PtyRun run = startEnhanced("2", &out);
        ASSERT_GT(run.pid, 0);
        type(run, "\x1b[122;5u\x1b[122;5:3u");
        int status = 0;
        out += readUntilExit(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(out, kQuery + kEnable + "2C AC\r\n" + kDisable);
        close(run.master);
    }
    {
        SCOPED_TRACE("plain terminal: the suspend key is ignored");
        PtyRun run = startOnPty("scan", "2");
        ASSERT_GT(run.pid, 0);
        std::string out;
        ASSERT_TRUE(readUntil(run, &out, kQuery));
        type(run, kAttributesAnswer + "\x1a");
        type(run, "a");
        int status = 0;
        out += readUntilExit(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(out, kQuery + "1E 9E\r\n");
        close(run.master);
    }
}

// As a shell with job control runs the program: in a process group of its own, in the
// foreground, with the shell's group as its parent's. The shell reports the stop on the
// terminal with the mode it finds there, then continues the program in the foreground.
PtyRun startUnderShell(const char* count) {
    PtyRun run;
    run.pid = forkpty(&run.master, nullptr, nullptr, nullptr);
    if (run.pid != 0) return run;
    unsetenv("KIVPC_KEYS");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        execl(probe, probe, "scan", count, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(job, job);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job) _exit(126);
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
        if (WIFSTOPPED(status)) {
            const char* seen = canonical(STDIN_FILENO) ? "[stopped, cooked]\n" : "[stopped, raw]\n";
            if (write(STDOUT_FILENO, seen, std::strlen(seen)) < 0) _exit(125);
            tcsetpgrp(STDIN_FILENO, job);
            kill(-job, SIGCONT);
        }
    }
}

TEST(TerminalTest, CtrlZUnderAShellStopsWithTheTerminalRestoredAndContinuesRaw) {
    struct Way {
        const char* how;
        const char* typed;
        const char* then;  // typed once the program continues
        const char* codes; // all the program read
    };
    const Way ways[] = {
        {"plain terminal", "\x1a", "a", "1E 9E"},
        {"key reports", "\x1b[122;5u", "\x1b[97u\x1b[97;1:3u", "1E 9E"},
        // Ctrl went up while the program was stopped, with the reports off: it is let go,
        // before any key is typed.
        {"key reports, Ctrl held", "\x1b[57442;5u\x1b[122;5u", "", "1D 9D"},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.how);
        bool reports = w.typed[0] == '\x1b';
        PtyRun run = startUnderShell("2");
        ASSERT_GT(run.pid, 0);
        std::string out;
        ASSERT_TRUE(readUntil(run, &out, kQuery));
        type(run, reports ? kFlagsAnswer + kAttributesAnswer : kAttributesAnswer);
        if (reports) {
            ASSERT_TRUE(readUntil(run, &out, kEnable));
            type(run, "\x1b[?15u");
        }
        ASSERT_TRUE(waitForRaw(run.master));
        type(run, w.typed);
        ASSERT_TRUE(readUntil(run, &out, "[stopped, cooked]"));
        std::string continued =
            reports ? kDisable + "[stopped, cooked]\r\n" + kEnable : "[stopped, cooked]\r\n";
        ASSERT_TRUE(readUntil(run, &out, continued)) << out;
        ASSERT_TRUE(waitForRaw(run.master));
        if (reports) type(run, "\x1b[?15u");
        if (*w.then) type(run, w.then);
        int status = 0;
        out += readUntilExit(run, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
        EXPECT_NE(out.find(continued + w.codes + "\r\n"), std::string::npos) << out;
        EXPECT_TRUE(canonical(run.master));
        close(run.master);
    }
}

// A terminal that says it is dumb is asked nothing and switched to nothing: only the program's
// own output reaches it.
TEST(TerminalTest, ADumbTerminalIsSentNothing) {
    const char* term = std::getenv("TERM");
    const std::string saved = term ? term : "";
    setenv("TERM", "dumb", 1);
    PtyRun run = startOnPty("scan", "2");
    if (term)
        setenv("TERM", saved.c_str(), 1);
    else
        unsetenv("TERM");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitForRaw(run.master));
    type(run, "a");
    int status = 0;
    std::string out = readUntilExit(run, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "1E 9E\r\n");
    close(run.master);
}

// The terminal and the key script type from the program's own thread: the process has that
// one thread, with a key script and on a terminal as without any keyboard.
TEST(TerminalTest, NeitherTheTerminalNorAKeyScriptAddsAThread) {
    kivtest::RunOptions options;
    options.args = {"threads"};
    options.env = {{"KIVPC_KEYS", ""}};
    auto alone = kivtest::run(probe, options);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, "1\n") << "the program's thread is the machine's one processor";
    options.env = {{"KIVPC_KEYS", "ready a"}};
    auto scripted = kivtest::run(probe, options);
    EXPECT_EQ(scripted.status, 0) << scripted.err;
    EXPECT_EQ(scripted.out, alone.out) << "with a key script";

    PtyRun run = startOnPty("threads", nullptr);
    ASSERT_GT(run.pid, 0);
    std::string out;
    ASSERT_TRUE(readUntil(run, &out, kQuery));
    type(run, "a");
    int status = 0;
    out += readUntilExit(run, &status);
    EXPECT_EQ(out, kQuery + alone.out.substr(0, alone.out.size() - 1) + "\r\n") << "on a terminal";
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
