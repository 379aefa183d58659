// tickrun, run as a user runs it with a key script for the keyboard: its whole standard output
// and DEBUG.LOG for letters, Shift with a letter, a key without a character, a held key, Esc at
// once, and a keyboard that falls silent before Esc.
#include <gtest/gtest.h>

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
    return std::string("Stored Keyboard Status == ~\t  tmpEvent.theType  == 2~\t  tmpEvent.theEvent "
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
         {{"1030", "(nil)", "a"}, {"30", "(nil)", "a"}, {"1044", "(nil)", "z"},
          {"44", "(nil)", "z"}}},
        {"Shift with a letter",
         "ready lshift+a ready rshift+b ready esc",
         {{"1030", "0x1", "A"}, {"30", "0x1", "A"}, {"1048", "0x2", "B"}, {"48", "0x2", "B"}}},
        {"F1, which has no character", "ready f1 ready esc",
         {{"1059", "(nil)", nul}, {"59", "(nil)", nul}}},
        {"a held key repeats without a report", "ready hold:q:800 ready esc",
         {{"1016", "(nil)", "q"}, {"16", "(nil)", "q"}}},
        {"Esc at once", "ready esc", {}},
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

} // namespace
