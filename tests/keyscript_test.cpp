// Key scripts and the keyboard's end, as a program on the machine sees them.
#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace {

const std::string probe = KEYPROBE_PATH;

// Runs the probe as a child process with the given key script and arguments. The ten second limit
// turns a probe that never returns into a failed test, not a hung run.
kivtest::RunResult probeWith(const std::string& keys, std::vector<std::string> args) {
    kivtest::RunOptions options;
    options.args = std::move(args);
    options.env.push_back({"KIVPC_KEYS", keys}); // empty: no script, whatever this process has
    options.timeout_ms = 10000;
    return kivtest::run(probe, options);
}

TEST(KeyScriptTest, ScriptTypesKeysChordsAndRawBytes) {
    // Ten reads match ten printed values, and a key without a character gives two: 0, then its
    // scan code. So up gives 0 and 72, and raw:1E,9E, the press and release of the A key, gives
    // 97. The c between down:lshift and up:lshift reads as 67, while f10 comes after the release
    // and gives the unshifted 68.
    auto r =
        probeWith("a  lshift+b\n up raw:1E,9E down:lshift c up:lshift f10 iso", {"read", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "97\n66\n0\n72\n97\n67\n0\n68\n0\n86\n");
}

TEST(KeyScriptTest, HeldKeyRepeats) {
    // One key held for 700 ms has to satisfy three reads, so the second and third 120 can come
    // only from auto-repeat.
    auto r = probeWith("hold:x:700", {"read", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "120\n120\n120\n");
}

TEST(KeyScriptTest, ReadyWaitsUntilTheProgramWaitsForAKey) {
    // Without ready, c would be typed ahead with a and b and be lost in the same drain.
    auto r = probeWith("a b ready c", {"drain"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "99\n"); // a and b were typed ahead and thrown away
}

// The probe's screen is the text screen: the driver's 640 x 200 in cells of 8, from the picture's
// 640 x 400 pixels. Its log has the mouse's events (events, buttons, x,y) and the keyboard's
// bytes in the order the program got them.
TEST(KeyScriptTest, MouseStepsMoveAndPressTheMouseInTheirPlaceAmongTheKeys) {
    struct Case {
        const char* keys;
        std::string log;
    };
    const Case cases[] = {
        {"mouse:100,50 mousedown:left mouse:200,61 mouseup:left a click:right mouse:639,399 esc",
         "1 0 96,24\n"               // moved
         "2 1 96,24\n"               // left down
         "1 1 200,24\n"              // moved with it held
         "4 0 200,24\n"              // left up
         "key 1E\nkey 9E\n"          // a tap between mouse steps, in its place
         "8 2 200,24\n10 0 200,24\n" // the right button's click
         "1 0 632,192\n"             // the last cell
         "key 01\nkey 81\n"
         "pressed 0: 1 at 96,24\npressed 1: 1 at 200,24\n"
         "released 0: 1 at 200,24\nreleased 1: 1 at 200,24\n"},
        {"mouse:8,2 a mouse:16,2 esc",
         "1 0 8,0\nkey 1E\nkey 9E\n1 0 16,0\nkey 01\nkey 81\n"
         "pressed 0: 0 at 0,0\npressed 1: 0 at 0,0\nreleased 0: 0 at 0,0\nreleased 1: 0 at 0,0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        auto r = probeWith(c.keys, {"mouse"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "reset FFFF 2\n" + c.log);
    }
}

// A program that waits for a key before it resets its mouse driver never will: the script's
// mouse goes ahead then (its moves are lost) instead of waiting for it for ever.
TEST(KeyScriptTest, AMouseStepWaitsNoLongerThanTheProgramWaitsForAKey) {
    auto r = probeWith("mouse:5,5 click:left a", {"read", "1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "97\n");
}

TEST(KeyScriptTest, WaitingForAKeyThatCannotComeEndsTheProgram) {
    struct Case {
        std::string keys;
        std::string reason;
    };
    const Case cases[] = {
        {"a", "the key script (KIVPC_KEYS) has ended"},
        {"", "there is no keyboard"},
    };
    for (const Case& c : cases) {
        // Two reads are one more than the script "a" can serve, so the second one fails; with an
        // empty script the first already does.
        auto r = probeWith(c.keys, {"read", "2"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 3) << c.keys;
        EXPECT_NE(r.err.find("kivpc: the program waits for a key, but " + c.reason),
                  std::string::npos)
            << r.err;
    }
}

// A game's main loop gives the processor back every frame; that is no wait for a key, so it runs
// on when the keyboard falls silent. Only a wait for a key that cannot come ends the program.
TEST(KeyScriptTest, AGameRunsOnWhenTheKeyboardFallsSilent) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string silent = "kivpc: the program waits for a key, but there is no keyboard";
    // The game prints scan codes in hex, a release being the press plus 80: a is 1E 9E and b is 30
    // B0. Only keywait without a keyboard ends with status 3.
    const Case cases[] = {
        {"the script runs out", "ready a b", {"game", "4"}, 0, "1E 9E 30 B0\nframes done\n"},
        {"no keyboard at all", "", {"game", "0"}, 0, "frames done\n"},
        {"the engine's key wait, no keyboard", "", {"keywait"}, 3, ""},
        {"the engine's key wait, a script", "ready x", {"keywait"}, 0, "2D\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = probeWith(c.keys, c.args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status == 3) {
            // Position 0 means the message opens the error output, with nothing reported ahead of
            // it.
            EXPECT_EQ(r.err.find(silent), 0u) << r.err;
        }
    }
}

TEST(KeyScriptTest, BadScriptsAndSettingsAreRefusedWithOneLine) {
    struct Case {
        std::string name, value, message;
    };
    const Case cases[] = {
        {"KIVPC_KEYS", "a nosuchkey", "kivpc: KIVPC_KEYS: token 2 'nosuchkey': unknown key name\n"},
        {"KIVPC_KEYS", "wait:soon",
         "kivpc: KIVPC_KEYS: token 1 'wait:soon': expected a number of milliseconds\n"},
        {"KIVPC_KEYS", "raw:G1",
         "kivpc: KIVPC_KEYS: token 1 'raw:G1': expected hex bytes like E0,48\n"},
        {"KIVPC_KEYS",
         "a raw:", "kivpc: KIVPC_KEYS: token 2 'raw:': expected hex bytes like E0,48\n"},
        {"KIVPC_KEYS", "mouse:10",
         "kivpc: KIVPC_KEYS: token 1 'mouse:10': expected mouse:X,Y with X and Y from 0 to "
         "32767\n"},
        {"KIVPC_KEYS", "mouse:1,32768",
         "kivpc: KIVPC_KEYS: token 1 'mouse:1,32768': expected mouse:X,Y with X and Y from 0 "
         "to 32767\n"},
        {"KIVPC_KEYS", "a click:thumb",
         "kivpc: KIVPC_KEYS: token 2 'click:thumb': expected a mouse button: left, right or "
         "middle\n"},
        {"KIVPC_KEYS", "mousedown:",
         "kivpc: KIVPC_KEYS: token 1 'mousedown:': expected a mouse button: left, right or "
         "middle\n"},
        {"KIVPC_RAM", "lots",
         "kivpc: KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not 'lots'\n"},
        {"KIVPC_DISPLAY", "tv", "kivpc: KIVPC_DISPLAY must be 'window' or 'none', not 'tv'\n"},
        {"KIVPC_SOUND", "/no/such/folder/x.wav",
         "kivpc: KIVPC_SOUND: cannot make /no/such/folder/x.wav: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        kivtest::RunOptions options;
        options.args = {"read", "1"};
        options.env = {{c.name, c.value}};
        auto r = kivtest::run(probe, options);
        EXPECT_EQ(r.status, 1) << c.value;
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(MachineTest, AMappingThatCannotBeMadeEndsTheProgramWithOneLine) {
    kivtest::RunOptions options;
    options.args = {"occupied"};
    auto r = kivtest::run(probe, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivpc: cannot map conventional memory at 0x10000-0x10FFFF: the addresses "
                     "are already in use\n");
}

} // namespace
