// The terminal's reader on its own (no terminal): what it sends the keyboard controller for what
// a terminal sends, read as a program's keyboard handler reads it. Each key goes down and up
// once, however the reports about it overlap.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/host/keys.h"
#include "pc/host/terminal.h"

namespace {

std::vector<unsigned> codes;
void recordingHandler() {
    codes.push_back(inp(0x60));
    outp(0x20, 0x20);
}

class TerminalReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = _dos_getvect(9);
        _dos_setvect(9, recordingHandler);
    }
    void TearDown() override {
        _dos_setvect(9, previous);
        pc::terminal::reset_for_test(false);
    }
    // What the reader, as at its start, sends for `bytes`.
    std::vector<unsigned> read(const std::string& bytes, bool signalKeys = false) {
        pc::terminal::reset_for_test(signalKeys);
        codes.clear();
        pc::terminal::take_for_test(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size());
        pc::keys::flush();
        kbhit();
        return codes;
    }
    InterruptHandler previous = nullptr;
};

// The protocol spoken, with the flags the terminal then says it took.
const std::string kPressesAndReleases = "\x1b[?0u\x1b[?10u"; // event types, all keys
const std::string kPressesOnly = "\x1b[?0u\x1b[?2u";         // event types, no modifier keys
const std::string kTapsOnly = "\x1b[?0u\x1b[?0u";            // neither
const std::string kFocusOut = "\x1b[O";

struct Case {
    const char* what;
    std::string bytes;
    std::vector<unsigned> codes;
};

TEST_F(TerminalReaderTest, EveryKeyGoesDownAndUpOnce) {
    const Case cases[] = {
        {"the release of a key let go with the focus",
         kPressesAndReleases + "\x1b[57442;5:1u" + kFocusOut + "\x1b[57442;1:3u",
         {0x1D, 0x9D}},
        {"Ctrl reported with itself as its modifier", kTapsOnly + "\x1b[57442;5u", {0x1D, 0x9D}},
        {"a modifier held for a report, then the focus goes",
         kPressesOnly + "\x1b[97;2:1u" + kFocusOut,
         {0x2A, 0x1E, 0x9E, 0xAA}},
        {"pasted capitals while Shift is held",
         kPressesAndReleases + "\x1b[57441;2:1uA\x1b[57441;2:3u",
         {0x2A, 0x1E, 0x9E, 0xAA}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.bytes), c.codes) << c.what;
    }
}

volatile std::sig_atomic_t taken = 0;
void onSignal(int signal) {
    taken = signal;
}

// Where the terminal's signal keys are on, Ctrl+C and Ctrl+Backslash are its signals, not keys.
TEST_F(TerminalReaderTest, SignalKeysRaiseTheirSignals) {
    for (int signal : {SIGINT, SIGQUIT}) {
        const std::string report = signal == SIGINT ? "\x1b[99;5u" : "\x1b[92;5u";
        const unsigned key = signal == SIGINT ? 0x2E : 0x2B; // C, backslash
        struct sigaction catching = {};
        struct sigaction old = {};
        catching.sa_handler = onSignal;
        sigaction(signal, &catching, &old);
        taken = 0;
        EXPECT_EQ(read(kTapsOnly + report, true), std::vector<unsigned>{});
        EXPECT_EQ(taken, signal);
        taken = 0;
        EXPECT_EQ(read(kTapsOnly + report, false),
                  (std::vector<unsigned>{0x1D, key, key | 0x80, 0x9D}))
            << "off: Ctrl and the key";
        sigaction(signal, &old, nullptr);
        EXPECT_EQ(taken, 0);
    }
}

} // namespace
