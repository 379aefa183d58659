// The terminal's reader on its own: what each terminal sends for its keys
// (support/terminal_sequences.h), read as the PC keyboard's scan codes; the protocol's reports,
// where every key goes down and up once however the reports overlap; the escape wait; mouse
// reports.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "pc/host/terminal_input.h"
#include "support/terminal_sequences.h"

namespace {

using pc::terminal_input::Change;
using pc::terminal_input::Mouse;
using pc::terminal_input::Reader;

// What the reader gives, as the scan codes it makes the keyboard send ("1E 9E" for a tap of A),
// with its signals and mouse events in between.
class Recorder final : public pc::terminal_input::Sink {
public:
    void key(pc::keys::Key key, Change change) override {
        if (change != Change::release) code(key, false);
        if (change != Change::press) code(key, true);
    }
    bool signal(int number) override {
        add(number == SIGINT ? "SIGINT" : number == SIGQUIT ? "SIGQUIT" : "SIGTSTP");
        return number != SIGTSTP || suspends;
    }
    void mouse(const Mouse& event) override { mice.push_back(event); }
    void protocol_spoken() override { spoken = true; }

    std::string codes;
    std::vector<Mouse> mice;
    bool spoken = false;
    bool suspends = true;

private:
    void add(const std::string& text) { codes += (codes.empty() ? "" : " ") + text; }
    void code(pc::keys::Key key, bool released) {
        char text[8];
        if (key.extended) add("E0");
        std::snprintf(text, sizeof text, "%02X", key.code | (released ? 0x80 : 0));
        add(text);
    }
};

constexpr std::int64_t kAt = 1'000'000'000;

// A reader that has just started; `protocol` is what the terminal answers about the protocol,
// empty for a terminal that does not speak it.
struct Terminal {
    explicit Terminal(const std::string& protocol = "", bool signalKeys = false)
        : reader(recorder, signalKeys) {
        if (protocol.empty()) return;
        type("\x1b[?0u");
        if (recorder.spoken) reader.reports_on();
        type(protocol);
    }
    // Bytes read at once, then the escape wait over.
    std::string read(const std::string& bytes) {
        recorder.codes.clear();
        type(bytes);
        reader.expire(kAt + pc::terminal_input::kEscapeWait_ns);
        return recorder.codes;
    }
    void type(const std::string& bytes) {
        reader.take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kAt);
    }
    Recorder recorder;
    Reader reader;
};

// What the terminal takes of the flags it is asked for: everything; event types without the
// modifier keys as keys; neither.
const std::string kAllReports = "\x1b[?15u";
const std::string kPressesOnly = "\x1b[?3u";
const std::string kTapsOnly = "\x1b[?1u";

using kivtest::terminal_sequences::Sent;
namespace sequences = kivtest::terminal_sequences;

template <std::size_t N> void ExpectKeys(const Sent (&table)[N], const std::string& protocol = "") {
    for (const Sent& s : table) {
        Terminal terminal(protocol);
        EXPECT_EQ(terminal.read(std::string(s.bytes)), s.codes) << s.key;
        EXPECT_FALSE(terminal.reader.waiting()) << s.key;
    }
}

TEST(TerminalInputTest, Xterm) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kXtermKeys);
    ExpectKeys(sequences::kXtermOwn);
}

TEST(TerminalInputTest, Kitty) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kXtermKeys); // before the reports are on, and where it takes none
    ExpectKeys(sequences::kXtermKeys, "\x1b[?0u");
    ExpectKeys(sequences::kKittyReports, kAllReports);
    const Sent fewerReports[] = {
        {"no modifier keys: the report's are held around it", "\x1b[97;5u\x1b[97;5:2u\x1b[97;5:3u",
         "1D 1E 1E 9E 9D"},
        {"the focus goes with a modifier held for a report", "\x1b[97;2u\x1b[O", "2A 1E 9E AA"},
    };
    ExpectKeys(fewerReports, kPressesOnly);
    const Sent taps[] = {
        {"no event types: each report a tap", "\x1b[97;5u\x1b[98u", "1D 1E 9E 9D 30 B0"}};
    ExpectKeys(taps, kTapsOnly);
}

TEST(TerminalInputTest, Foot) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kXtermKeys);
    ExpectKeys(sequences::kFootReports, kAllReports);
}

TEST(TerminalInputTest, Alacritty) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kXtermKeys);
    ExpectKeys(sequences::kAlacrittyOwn);
}

TEST(TerminalInputTest, St) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kStKeys);
}

TEST(TerminalInputTest, GnomeTerminal) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kXtermKeys);
    ExpectKeys(sequences::kVteOwn);
}

TEST(TerminalInputTest, Konsole) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kKonsoleKeys);
}

TEST(TerminalInputTest, Tmux) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kTmuxKeys);
}

TEST(TerminalInputTest, Screen) {
    ExpectKeys(sequences::kTyped);
    ExpectKeys(sequences::kScreenKeys);
}

// What is not a whole key is nothing, and never holds up what comes after it.
TEST(TerminalInputTest, CutOffAndForeignSequencesAreNothing) {
    const std::string overlong = "\x1b[" + std::string(60, '1') + "~a";
    const Sent cases[] = {
        {"a sequence cut off by the next", "\x1b[1;\x1b[A\x1bO\x1bOB", "E0 48 E0 C8 E0 50 E0 D0"},
        {"UTF-8 cut off by a character",
         "\xc3"
         "a",
         "1E 9E"},
        {"a character no US key types",
         "\xe2\x82\xac"
         "b",
         "30 B0"},
        {"a stray continuation byte",
         "\x80"
         "b",
         "30 B0"},
        {"Esc then a character beyond ASCII", "\x1b\xc3\xa1", "01 81 38 1E 9E B8"},
        {"the device attributes", "\x1b[?62;22c", ""},
        {"an unknown final", "\x1b[5y", ""},
        {"a UTF-8 lead byte alone", "\xc3", ""},
        {"an overlong sequence", overlong, "1E 9E"},
    };
    ExpectKeys(cases);
}

TEST(TerminalInputTest, AnEscAloneIsEscExactlyWhenTheWaitIsOver) {
    for (const std::string& started :
         {std::string("\x1b"), std::string("\x1b["), std::string("\x1bO5"), std::string("\xc3")}) {
        SCOPED_TRACE(started);
        Terminal terminal;
        terminal.type(started);
        EXPECT_TRUE(terminal.reader.waiting());
        EXPECT_EQ(terminal.reader.deadline_ns(), kAt + pc::terminal_input::kEscapeWait_ns);
        terminal.reader.expire(terminal.reader.deadline_ns() - 1);
        EXPECT_TRUE(terminal.reader.waiting());
        EXPECT_EQ(terminal.recorder.codes, "");
        terminal.reader.expire(terminal.reader.deadline_ns());
        EXPECT_FALSE(terminal.reader.waiting());
        EXPECT_EQ(terminal.recorder.codes, started == "\x1b" ? "01 81" : "");
    }
}

// Held keys go up when the program resumes after a stop, as when the focus goes.
TEST(TerminalInputTest, LettingGoReleasesEveryKeyHeldOnce) {
    Terminal terminal(kAllReports);
    terminal.type("\x1b[57442;5u\x1b[97;5u\x1b[57441;6u");
    terminal.recorder.codes.clear();
    terminal.reader.release_held();
    EXPECT_EQ(terminal.recorder.codes, "9D 9E AA");
    terminal.recorder.codes.clear();
    terminal.type("\x1b[97;1:3u\x1b[57442;1:3u\x1b[98u");
    EXPECT_EQ(terminal.recorder.codes, "30") << "releases of keys let go already are nothing";
}

TEST(TerminalInputTest, SignalKeysRaiseTheirSignalsWhereTheyAreOn) {
    struct Case {
        const char* what;
        bool signalKeys;
        bool suspends;
        std::string bytes;
        const char* codes;
    };
    const Case cases[] = {
        {"Ctrl+C", true, true, "\x1b[99;5u", "SIGINT"},
        {"Ctrl+C with Caps Lock and Num Lock", true, true, "\x1b[99;197u", "SIGINT"},
        {"another layout's letter on the C key", true, true, "\x1b[1089::99;5u", "SIGINT"},
        {"Ctrl+\\", true, true, "\x1b[92;5u", "SIGQUIT"},
        {"Ctrl+Z", true, true, "\x1b[122;5u", "SIGTSTP"},
        {"Ctrl+Z where nothing could continue", true, false, "\x1b[122;5u\x1b[122;5:3u",
         "SIGTSTP 2C AC"},
        {"Ctrl+Alt+C", true, true, "\x1b[99;7u\x1b[99;7:3u", "2E AE"},
        {"the release of Ctrl+C", true, true, "\x1b[99;5:3u", ""},
        {"signal keys off", false, true, "\x1b[99;5u\x1b[99;5:3u", "2E AE"},
    };
    for (const Case& c : cases) {
        Terminal terminal(kAllReports, c.signalKeys);
        terminal.recorder.suspends = c.suspends;
        EXPECT_EQ(terminal.read(c.bytes), c.codes) << c.what;
    }
}

TEST(TerminalInputTest, TheProtocolIsSpokenOnlyWhenTheTerminalSaysSo) {
    Terminal plain;
    plain.read("\x1b[?62;22c\x1b[97u");
    EXPECT_FALSE(plain.recorder.spoken);
    Terminal speaking;
    speaking.read("\x1b[?0u");
    EXPECT_TRUE(speaking.recorder.spoken);
}

TEST(TerminalInputTest, SgrMouseReportsBecomeMouseEvents) {
    using Action = Mouse::Action;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Mouse> events;
    };
    const Case cases[] = {
        {"left press and release",
         "\x1b[<0;10;5M\x1b[<0;10;5m",
         {{Action::press, 0, 10, 5, 0}, {Action::release, 0, 10, 5, 0}}},
        {"right press at the far corner", "\x1b[<2;300;120M", {{Action::press, 2, 300, 120, 0}}},
        {"middle with Ctrl",
         "\x1b[<17;3;4M",
         {{Action::press, 1, 3, 4, pc::terminal_input::kCtrl}}},
        {"Shift and Alt",
         "\x1b[<12;1;1M",
         {{Action::press, 0, 1, 1, pc::terminal_input::kShift | pc::terminal_input::kAlt}}},
        {"a drag with the left button", "\x1b[<32;11;5M", {{Action::motion, 0, 11, 5, 0}}},
        {"motion with no button", "\x1b[<35;12;6M", {{Action::motion, 3, 12, 6, 0}}},
        {"the wheel",
         "\x1b[<64;7;8M\x1b[<65;7;8M",
         {{Action::press, 4, 7, 8, 0}, {Action::press, 5, 7, 8, 0}}},
        {"an extra button", "\x1b[<128;2;2M", {{Action::press, 8, 2, 2, 0}}},
        {"column 0 is no place", "\x1b[<0;0;5M", {}},
        {"a field missing", "\x1b[<0;5M", {}},
        {"another final", "\x1b[<0;1;1x", {}},
    };
    for (const Case& c : cases) {
        Terminal terminal;
        EXPECT_EQ(terminal.read(c.bytes), "") << c.what << ": no key";
        EXPECT_EQ(terminal.recorder.mice, c.events) << c.what;
    }
}

} // namespace
