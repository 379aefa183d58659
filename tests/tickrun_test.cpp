// tickrun, run as a user runs it with a key script for the keyboard: its whole standard output
// and DEBUG.LOG for letters, Shift with a letter, a key without a character, a held key, Esc at
// once, and a keyboard that falls silent before Esc. And on a terminal, plain or one that
// reports key releases, typed on as a person does.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/engine_text.h"
#include "support/subprocess.h"

namespace {

const std::string kTickrun = TICKRUN_PATH;

// One change of keyEvent as tickrun reports it.
struct Report {
    const char* event;
    const char* data; // theData as %p prints it
    std::string ascii;
};

std::string ReportText(const Report& r) {
    return std::string(
               "Stored Keyboard Status == ~\t  tmpEvent.theType  == 2~\t  tmpEvent.theEvent "
               "== ") +
           r.event + "~\t  tmpEvent.theDest  == (nil)~\t  tmpEvent.theData  == " + r.data +
           "~\t  AsAscii           == " + r.ascii + "~";
}

const std::vector<std::string> kStarting = {
    "TEvent::Diagnostics v1.0~------------------------~",
    "Creating--> TheKeyboard~",
    "Creating--> TheTimer~",
    "TheTimer is currently running 0 TTimers~",
    "Creating--> TTimer1~",
    "TheTimer is currently running 1 TTimers~",
    "Creating--> TTimer2~",
    "TheTimer is currently running 2 TTimers~",
};
const std::vector<std::string> kStopping = {
    "TheTimer is currently running 2 TTimers~",
    "Deleting--> TTimer2~",
    "TheTimer is currently running 1 TTimers~",
    "Deleting--> TTimer1~",
    "TheTimer is currently running 0 TTimers~",
    "Deleting--> TheTimer~",
    "Deleting--> TheKeyboard~",
};
const std::string kLastMessage = "Deleting--> TheScreen~"; // shown, not logged

// The console screen prints each message with one more new line.
std::string Shown(const std::string& message) {
    return kivtest::printed(message) + "\n";
}

struct Expected {
    std::string out;
    std::string log;
};

Expected Run(const std::vector<Report>& reports, bool ends = true) {
    std::vector<std::string> messages = kStarting;
    for (const Report& r : reports)
        messages.push_back(ReportText(r));
    if (ends) messages.insert(messages.end(), kStopping.begin(), kStopping.end());
    Expected e;
    e.out = std::string(50, '\n') + "KIV 2.0 Game Engine\nTEvent::Diagnotics v1.0\n\n";
    for (const std::string& m : messages) {
        e.out += Shown(m);
        e.log += kivtest::logged(m);
    }
    if (ends) e.out += Shown(kLastMessage);
    // The event program's text file ends the first line of a new file without the CR.
    e.log.erase(e.log.find("\r\n"), 1);
    return e;
}

class TickrunTest : public ::testing::Test {
protected:
    kivtest::RunResult Run(const std::string& script) {
        kivtest::RunOptions options;
        options.env = {{"KIVPC_DISPLAY", "none"}, {"KIVPC_KEYS", script}};
        options.cwd = dir_.path();
        options.timeout_ms = 15000;
        return kivtest::run(kTickrun, options);
    }
    std::string Log() const { return kivtest::read_file(dir_.file("DEBUG.LOG")); }

    kivtest::TempDir dir_;
};

TEST_F(TickrunTest, ReportsEveryKeyTransitionUntilEsc) {
    const std::string nul(1, '\0'); // %c of a key without a character: the text ends there
    struct Case {
        const char* name;
        const char* script;
        std::vector<Report> reports;
    };
    const Case cases[] = {
        {"letters",
         "ready a ready z ready esc",
         {{"1030", "(nil)", "a"},
          {"30", "(nil)", "a"},
          {"1044", "(nil)", "z"},
          {"44", "(nil)", "z"}}},
        {"Shift with a letter",
         "ready lshift+a ready rshift+b ready esc",
         {{"1030", "0x1", "A"}, {"30", "0x1", "A"}, {"1048", "0x2", "B"}, {"48", "0x2", "B"}}},
        {"F1, which has no character",
         "ready f1 ready esc",
         {{"1059", "(nil)", nul}, {"59", "(nil)", nul}}},
        {"a held key repeats without a report",
         "ready hold:q:800 ready esc",
         {{"1016", "(nil)", "q"}, {"16", "(nil)", "q"}}},
        {"Esc at once", "ready esc", {}},
        // Typed ahead of the program, each release and the next press are seen apart.
        {"four letters at once",
         "ready a b c d ready esc",
         {{"1030", "(nil)", "a"},
          {"30", "(nil)", "a"},
          {"1048", "(nil)", "b"},
          {"48", "(nil)", "b"},
          {"1046", "(nil)", "c"},
          {"46", "(nil)", "c"},
          {"1032", "(nil)", "d"},
          {"32", "(nil)", "d"}}},
        {"raw bytes, each apart",
         "ready raw:1E,9E,30,B0 ready esc",
         {{"1030", "(nil)", "a"},
          {"30", "(nil)", "a"},
          {"1048", "(nil)", "b"},
          {"48", "(nil)", "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir_.file("DEBUG.LOG").c_str());
        kivtest::RunResult result = Run(c.script);
        Expected expected = ::Run(c.reports);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected.out);
        EXPECT_EQ(Log(), expected.log);
    }
}

TEST_F(TickrunTest, AKeyboardThatFallsSilentBeforeEscEndsTheRunWithAMessage) {
    kivtest::RunResult result = Run("ready a");
    Expected expected = ::Run({{"1030", "(nil)", "a"}, {"30", "(nil)", "a"}}, false);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err,
              "kivpc: the program waits for a key, but the key script (KIVPC_KEYS) has ended\n");
    EXPECT_EQ(Log(), expected.log);
}

// tickrun on a pseudo-terminal that is its keyboard.
class TickrunTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            unsetenv("KIVPC_KEYS");
            setenv("KIVPC_DISPLAY", "none", 1);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (chdir(dir_.path().c_str()) != 0) _exit(126);
            execl(kTickrun.c_str(), kTickrun.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void TearDown() override {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Reads the terminal until its output holds `wanted` (true) or the time is up.
    bool ReadUntil(const std::string& wanted) {
        for (auto end = Deadline(); std::chrono::steady_clock::now() < end;) {
            if (out_.find(wanted) != std::string::npos) return true;
            Read(10);
        }
        return out_.find(wanted) != std::string::npos;
    }

    // The exit status (128 + the signal for a signal) once the program has ended, within the
    // time allowed; else -1.
    int Status() {
        for (auto end = Deadline(); std::chrono::steady_clock::now() < end;) {
            Read(10);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                while (Read(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    void Type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Only a test that has failed waits this out.
    static std::chrono::steady_clock::time_point Deadline() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(30);
    }

    bool Read(int timeout_ms) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) return false;
        char buffer[512];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    kivtest::TempDir dir_;
    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    std::string out_;
};

const std::string kRunning = "TheTimer is currently running 2 TTimers";
const std::string kEnded = "Deleting--> TheScreen";

TEST_F(TickrunTerminalTest, TypedKeysAreReportedAndEscEndsIt) {
    ASSERT_TRUE(ReadUntil(kRunning));
    Type("a"); // a terminal without key reports: a quick press and release
    EXPECT_TRUE(ReadUntil("tmpEvent.theEvent == 1030"));
    EXPECT_TRUE(ReadUntil("tmpEvent.theEvent == 30\r"));
    Type("\x1b"); // Esc alone
    EXPECT_EQ(Status(), 0) << out_;
    EXPECT_NE(out_.find(kEnded), std::string::npos) << out_;
}

TEST_F(TickrunTerminalTest, ATerminalThatReportsReleasesGivesEachTransitionWhenItHappens) {
    ASSERT_TRUE(ReadUntil("\x1b[?u\x1b[c")); // the terminal is asked what it speaks
    Type("\x1b[?0u\x1b[?62;22c");
    ASSERT_TRUE(ReadUntil("\x1b[>15u")); // key reports on
    ASSERT_TRUE(ReadUntil(kRunning));
    Type("\x1b[57441;2u\x1b[98;2u"); // left Shift down, then B down
    EXPECT_TRUE(ReadUntil("tmpEvent.theEvent == 1048"));
    EXPECT_TRUE(ReadUntil("AsAscii           == B"));
    EXPECT_EQ(out_.find("tmpEvent.theEvent == 48\r"), std::string::npos) << "B is still held";
    Type("\x1b[98;2:3u\x1b[57441;1:3u"); // B up, then Shift up
    EXPECT_TRUE(ReadUntil("tmpEvent.theEvent == 48\r"));
    Type("\x1b[27u");
    EXPECT_EQ(Status(), 0) << out_;
    EXPECT_NE(out_.find(kEnded), std::string::npos) << out_;
    EXPECT_NE(out_.find("\x1b[<u"), std::string::npos) << "key reports off again";
}

} // namespace
