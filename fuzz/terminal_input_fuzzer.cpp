// The terminal's reader under any bytes a terminal may send: typed and pasted text, escape
// sequences cut off anywhere, key reports of the keyboard-enhancement protocol with any numbers,
// answers and focus reports. The scan codes it makes are read as a program's keyboard handler
// reads them, and each must be one the keyboard has: a make code of a key, a break code of a key
// that is down, the 0xE0 prefix only before a grey key's code. Nothing waits for the rest of a
// sequence once the escape wait is over, and after the terminal loses the focus no key is down.
//
// Input: the first byte chooses whether the terminal's signal keys are on; then the bytes as
// read, where 0xFF n lets n milliseconds pass on the machine's clock (0xFF 0 is a 0xFF read;
// no terminal sends that byte, which is never part of UTF-8).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/base/clock.h"
#include "pc/boot/boot.h"
#include "pc/dos.h"
#include "pc/host/keys.h"
#include "pc/host/terminal.h"

namespace {

void Check(bool condition, const char* what, unsigned code = 0) {
    if (!condition) {
        std::fprintf(stderr, "terminal_input: %s (%02X)\n", what, code);
        std::abort();
    }
}

constexpr std::int64_t kEscapeWait_ns = 40 * pc::clock::kNsPerMs;

// The machine's clock, still unless the input moves it; the interval timer's alarm is never
// raised (nothing here needs its ticks).
class StillClock final : public pc::clock::Source {
public:
    std::int64_t now_ns() override { return now; }
    std::int64_t realtime_ns() override { return now; }
    void sleep_until_ns(std::int64_t deadline_ns) override {
        if (deadline_ns > now) now = deadline_ns;
    }
    void pause_until_ns(std::int64_t deadline_ns, const sigset_t&) override {
        sleep_until_ns(deadline_ns);
    }
    void set_alarm(std::int64_t) override {}
    std::int64_t now = 1'000 * pc::clock::kNsPerSecond;
};
StillClock* machineClock = nullptr;

// The keys the keyboard has, by prefix and make code.
bool exists[2][0x80] = {};
constexpr const char* kKeyNames[] = {
    "esc",       "1",        "2",         "3",      "4",       "5",          "6",         "7",
    "8",         "9",        "0",         "minus",  "equals",  "backspace",  "tab",       "q",
    "w",         "e",        "r",         "t",      "y",       "u",          "i",         "o",
    "p",         "lbracket", "rbracket",  "enter",  "lctrl",   "a",          "s",         "d",
    "f",         "g",        "h",         "j",      "k",       "l",          "semicolon", "quote",
    "backquote", "lshift",   "backslash", "z",      "x",       "c",          "v",         "b",
    "n",         "m",        "comma",     "period", "slash",   "rshift",     "kpstar",    "lalt",
    "space",     "capslock", "f1",        "f2",     "f3",      "f4",         "f5",        "f6",
    "f7",        "f8",       "f9",        "f10",    "numlock", "scrolllock", "kp7",       "kp8",
    "kp9",       "kpminus",  "kp4",       "kp5",    "kp6",     "kpplus",     "kp1",       "kp2",
    "kp3",       "kp0",      "kpperiod",  "f11",    "f12",     "kpenter",    "rctrl",     "kpslash",
    "ralt",      "home",     "up",        "pageup", "left",    "right",      "end",       "down",
    "pagedown",  "insert",   "delete",    "lwin",   "rwin",    "menu",       "iso"};

// What the program's handler has read, checked byte by byte.
struct Keyboard {
    bool prefix = false;
    bool down[2][0x80] = {};
};
Keyboard keyboard;

void scanCode(unsigned byte) {
    if (byte == 0xE0) {
        Check(!keyboard.prefix, "two prefixes in a row", byte);
        keyboard.prefix = true;
        return;
    }
    const unsigned code = byte & 0x7F;
    bool& down = keyboard.down[keyboard.prefix][code];
    Check(exists[keyboard.prefix][code],
          keyboard.prefix ? "a prefix before a key that is not grey" : "a code of no key", byte);
    if (byte & 0x80) {
        Check(down, "a break code of a key that is not down", byte);
        down = false;
    } else {
        down = true; // again: the typematic repeat
    }
    keyboard.prefix = false;
}

void keyboardHandler() {
    scanCode(inp(0x60));
    const unsigned portB = inp(0x61);
    outp(0x61, portB | 0x80); // acknowledge, as the XT's handler does
    outp(0x61, portB);
    outp(0x20, 0x20);
}

// Sends every transition the reader gave to the controller and lets the handler take them.
void deliver() {
    pc::keys::flush();
    kbhit();
}

// The signal keys raise their signals, which must reach us (and end nothing).
volatile std::sig_atomic_t signalsTaken = 0;
void onSignal(int) {
    signalsTaken = signalsTaken + 1;
}
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTSTP};

bool take(const unsigned char* bytes, std::size_t count) {
    bool waiting = pc::terminal::take_for_test(bytes, 0); // what the time that passed ended
    // A byte at a time: the controller's queue holds what one byte makes, not a whole paste.
    for (std::size_t i = 0; i < count; ++i) {
        waiting = pc::terminal::take_for_test(bytes + i, 1);
        deliver();
    }
    return waiting;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KIVPC_KEYS", "wait:0", 1); // the terminal the fuzzer runs on is not the keyboard
    pc::boot();
    // The machine ends a program that aborts by that same signal; libFuzzer, which sets its
    // handlers after this, then keeps a failing input only if the signal is left to it.
    std::signal(SIGABRT, SIG_DFL);
    machineClock = new StillClock;
    pc::clock::set_source(machineClock);
    for (const char* name : kKeyNames) {
        pc::keys::Key key;
        Check(pc::keys::lookup(name, std::strlen(name), &key), "a key name the keys do not know");
        exists[key.extended][key.code] = true;
    }
    _dos_setvect(9, keyboardHandler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool signalKeys = data[0] & 1;
    struct sigaction taking = {};
    struct sigaction old[3];
    taking.sa_handler = onSignal;
    sigemptyset(&taking.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &taking, &old[i]);
    signalsTaken = 0;
    pc::terminal::reset_for_test(signalKeys);
    keyboard = Keyboard{};

    std::int64_t lastRead = machineClock->now;
    bool waiting = false;
    std::vector<unsigned char> run;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] != 0xFF || i + 1 == size || data[i + 1] == 0) {
            run.push_back(data[i]);
            i += data[i] == 0xFF && i + 1 < size;
            continue;
        }
        waiting = take(run.data(), run.size());
        if (!run.empty()) lastRead = machineClock->now;
        run.clear();
        machineClock->now += data[++i] * pc::clock::kNsPerMs;
        waiting = take(nullptr, 0);
        if (machineClock->now - lastRead >= kEscapeWait_ns)
            Check(!waiting, "a sequence still waits after the escape wait");
    }
    take(run.data(), run.size());
    machineClock->now += kEscapeWait_ns;
    waiting = take(nullptr, 0);
    Check(!waiting, "a sequence still waits after the escape wait");
    // The focus goes: every key held is let go where we cannot see it.
    const unsigned char focusOut[] = "\x1b[O";
    Check(!take(focusOut, 3), "the focus report waits");
    for (int extended = 0; extended < 2; ++extended)
        for (unsigned code = 0; code < 0x80; ++code)
            Check(!keyboard.down[extended][code],
                  extended ? "a grey key stays down" : "a key stays down", code);
    Check(!keyboard.prefix, "a prefix without its code");
    Check(signalKeys || signalsTaken == 0, "a signal from a terminal whose signal keys are off");
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &old[i], nullptr);
    return 0;
}
