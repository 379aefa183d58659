#include "pc/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"

namespace pc::terminal {
namespace {

constexpr int kEscapeWait_ms = 40; // an Esc alone is not followed by the rest of a sequence
constexpr int kPoll_ms = 100;
constexpr int kAnswerWait_ms = 300; // a terminal answers at once; a bare pseudo-terminal never

// The progressive keyboard-enhancement protocol. The query asks for its flags and then for the
// device attributes, which every terminal reports: that answer alone means the protocol is not
// spoken, without waiting out the time limit.
constexpr char kQuery[] = "\x1b[?u\x1b[c";
// Flags: disambiguated escape codes (1), event types (2), alternate keys (4), all keys as
// escape codes (8), so that modifiers alone and releases are reported too.
// Focus reports come with them: keys let go in another window send no release here.
constexpr char kEnable[] = "\x1b[>15u\x1b[?1004h";
constexpr char kDisable[] = "\x1b[<u\x1b[?1004l";

// Modifier bits of a report (sent as 1 + the bits) and its event types.
constexpr unsigned kShiftBit = 0b001;
constexpr unsigned kAltBit = 0b010;
constexpr unsigned kCtrlBit = 0b100;
constexpr unsigned kRelease = 3; // 1 is a press, 2 a repeat

termios saved{};
int ttyFd = -1; // the terminal for our requests: standard output may go elsewhere
std::atomic<bool> raw{false};
bool speaksProtocol = false;
std::atomic<bool> enhanced{false};

// Keys the protocol reported down and not yet up, by extended prefix and make code (the
// reader's own).
bool held[2][0x80] = {};

// Input that came in while the terminal was being asked, for the reader to take first.
unsigned char early[256];
std::size_t earlyCount = 0;
std::size_t earlyNext = 0;

// The fault signals are the machine's fault handler's: it puts the terminal back through the
// restorer this file adds.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Async-signal-safe, as restore needs.
bool writeAll(int fd, const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        ssize_t n = retry_eintr([&] { return write(fd, text, left); });
        if (n <= 0) return false;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void enable() {
    if (speaksProtocol && !enhanced.exchange(true)) writeAll(ttyFd, kEnable);
}

void applyRaw() {
    termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) raw = true;
}

// Ends the program as the signal would, but with the terminal as it was.
void onEndSignal(int signal) {
    restore();
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void onStop(int) {
    restore();
    std::signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
}

void onContinue(int) {
    applyRaw();
    enable();
    std::signal(SIGTSTP, onStop);
}

void installHandlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onEndSignal;
    for (int s : kEndSignals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler == SIG_DFL) sigaction(s, &action, nullptr);
    }
    std::signal(SIGTSTP, onStop);
    std::signal(SIGCONT, onContinue);
}

int readInput(int timeout_ms) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready = retry_eintr([&] { return poll(&fd, 1, timeout_ms); });
    if (ready <= 0) return ready == 0 ? -2 : -1;
    unsigned char c;
    ssize_t n = retry_eintr([&] { return read(STDIN_FILENO, &c, 1); });
    return n == 1 ? c : -1;
}

// The next input byte, -2 when none came in time, -1 at the end of the input.
int readByte(int timeout_ms) {
    if (earlyNext < earlyCount) return early[earlyNext++];
    return readInput(timeout_ms);
}

bool isFinal(int c) {
    return c >= 0x40 && c <= 0x7E;
}

// Sends the query and takes the answers out of the input; keys typed meanwhile stay for the
// reader. The protocol is spoken when its answer comes before the device attributes.
void askTerminal() {
    if (!writeAll(ttyFd, kQuery)) return;
    std::int64_t deadline = clock::monotonic_ns() + kAnswerWait_ms * std::int64_t{1'000'000};
    for (bool attributes = false; !attributes && earlyCount < sizeof early;) {
        // This runs on the program's thread, where the timer's interrupts break off every wait:
        // each wait is for the time that is left.
        int left_ms = static_cast<int>((deadline - clock::monotonic_ns()) / 1'000'000);
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (left_ms <= 0) break;
        if (poll(&fd, 1, left_ms) <= 0) continue;
        int c = readInput(0);
        if (c < 0) break;
        early[earlyCount++] = static_cast<unsigned char>(c);
        if (!isFinal(c)) continue;
        std::size_t esc = earlyCount - 1;
        while (esc > 0 && early[esc - 1] != 0x1B)
            --esc;
        if (esc == 0 || earlyCount - esc < 3 || early[esc] != '[' || early[esc + 1] != '?')
            continue;
        if (c == 'u') speaksProtocol = true;
        if (c == 'c') attributes = true;
        earlyCount = esc - 1; // an answer is no key
    }
}

bool named(const char* name, keys::Key* key) {
    return keys::lookup(name, std::strlen(name), key);
}

void tapNamed(const char* name) {
    keys::Key key;
    if (named(name, &key)) keys::tap(key);
}

// Presses and releases a key with the modifiers a legacy sequence names held around it.
void tapWith(unsigned modifiers, keys::Key key) {
    if (modifiers & kShiftBit) keys::press(keys::kLeftShift);
    if (modifiers & kAltBit) keys::press(keys::kLeftAlt);
    if (modifiers & kCtrlBit) keys::press(keys::kLeftCtrl);
    keys::tap(key);
    if (modifiers & kCtrlBit) keys::release(keys::kLeftCtrl);
    if (modifiers & kAltBit) keys::release(keys::kLeftAlt);
    if (modifiers & kShiftBit) keys::release(keys::kLeftShift);
}

struct Code {
    unsigned code;
    const char* key;
};

// CSI number ~ keys (the editing keys and the F keys).
constexpr Code kTildeKeys[] = {
    {1, "home"},     {2, "insert"}, {3, "delete"}, {4, "end"},  {5, "pageup"},
    {6, "pagedown"}, {7, "home"},   {8, "end"},    {11, "f1"},  {12, "f2"},
    {13, "f3"},      {14, "f4"},    {15, "f5"},    {17, "f6"},  {18, "f7"},
    {19, "f8"},      {20, "f9"},    {21, "f10"},   {23, "f11"}, {24, "f12"},
};

// CSI and SS3 sequences that end in a letter (the cursor keys, Home, End, F1 to F4).
constexpr Code kLetterKeys[] = {
    {'A', "up"},  {'B', "down"}, {'C', "right"}, {'D', "left"}, {'H', "home"}, {'F', "end"},
    {'E', "kp5"}, {'P', "f1"},   {'Q', "f2"},    {'R', "f3"},   {'S', "f4"},   {'M', "kpenter"},
};

// The protocol's codes for keys without a character, from the private use area.
constexpr Code kPrivateKeys[] = {
    {57348, "insert"},   {57349, "delete"},  {57350, "left"},     {57351, "right"},
    {57352, "up"},       {57353, "down"},    {57354, "pageup"},   {57355, "pagedown"},
    {57356, "home"},     {57357, "end"},     {57358, "capslock"}, {57359, "scrolllock"},
    {57360, "numlock"},  {57363, "menu"},    {57364, "f1"},       {57365, "f2"},
    {57366, "f3"},       {57367, "f4"},      {57368, "f5"},       {57369, "f6"},
    {57370, "f7"},       {57371, "f8"},      {57372, "f9"},       {57373, "f10"},
    {57374, "f11"},      {57375, "f12"},     {57399, "kp0"},      {57400, "kp1"},
    {57401, "kp2"},      {57402, "kp3"},     {57403, "kp4"},      {57404, "kp5"},
    {57405, "kp6"},      {57406, "kp7"},     {57407, "kp8"},      {57408, "kp9"},
    {57409, "kpperiod"}, {57410, "kpslash"}, {57411, "kpstar"},   {57412, "kpminus"},
    {57413, "kpplus"},   {57414, "kpenter"}, {57417, "kp4"},      {57418, "kp6"},
    {57419, "kp8"},      {57420, "kp2"},     {57421, "kp9"},      {57422, "kp3"},
    {57423, "kp7"},      {57424, "kp1"},     {57425, "kp0"},      {57426, "kpperiod"},
    {57427, "kp5"},      {57441, "lshift"},  {57442, "lctrl"},    {57443, "lalt"},
    {57444, "lwin"},     {57447, "rshift"},  {57448, "rctrl"},    {57449, "ralt"},
    {57450, "rwin"},     {57453, "ralt"}, // the third-level shift is AltGr
};

template <std::size_t N> bool fromTable(const Code (&table)[N], unsigned code, keys::Key* key) {
    for (const Code& c : table)
        if (c.code == code) return named(c.key, key);
    return false;
}

// A key code of a CSI ... u report: a character names the key that types it unshifted.
bool keyOfCode(unsigned code, keys::Key* key) {
    if (code < 0x80) {
        bool shifted, ctrl;
        return keys::for_character(static_cast<unsigned char>(code), key, &shifted, &ctrl) && !ctrl;
    }
    return fromTable(kPrivateKeys, code, key);
}

// Ctrl with these keys is the terminal's signal, not a key, as in the terminal's normal mode.
struct SignalKey {
    unsigned code;
    int signal;
};
constexpr SignalKey kSignalKeys[] = {{'c', SIGINT}, {'\\', SIGQUIT}, {'z', SIGTSTP}};

bool raisedSignal(unsigned code, unsigned modifiers, unsigned event) {
    if (!(saved.c_lflag & ISIG) || modifiers != kCtrlBit || event == kRelease) return false;
    for (const SignalKey& k : kSignalKeys) {
        if (k.code == code) {
            kill(getpid(), k.signal);
            return true;
        }
    }
    return false;
}

// The numbers of a CSI sequence: up to three fields separated by ';', each of up to three
// parts separated by ':'; an absent number is 0.
struct Parameters {
    unsigned value[3][3] = {};
};

bool parse(const char* text, std::size_t length, Parameters* p) {
    std::size_t field = 0, part = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            unsigned& v = p->value[field][part];
            if (v > 10'000'000) return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        } else if (c == ':' && part < 2) {
            ++part;
        } else if (c == ';' && field < 2) {
            ++field;
            part = 0;
        } else {
            return false; // a private marker: an answer, not a key
        }
    }
    return true;
}

// One key report. In the protocol it is a press, a repeat (the make code again, as the
// keyboard's typematic sends it) or a release; otherwise the key is pressed and released.
void report(keys::Key key, const Parameters& p) {
    unsigned modifiers = p.value[1][0] > 0 ? p.value[1][0] - 1 : 0;
    unsigned event = p.value[1][1];
    bool& down = held[key.extended][key.code & 0x7F];
    if (!enhanced) {
        tapWith(modifiers, key);
    } else if (event == kRelease) {
        keys::release(key);
        down = false;
    } else {
        keys::press(key);
        down = true;
    }
}

// The terminal lost the focus: what is held now is let go where we cannot see it.
void releaseHeld() {
    for (int extended = 0; extended < 2; ++extended) {
        for (unsigned code = 0; code < 0x80; ++code) {
            if (!held[extended][code]) continue;
            held[extended][code] = false;
            keys::release(keys::Key{static_cast<unsigned char>(code), extended == 1});
        }
    }
}

void controlSequence() {
    char text[48];
    std::size_t length = 0;
    bool overlong = false;
    int final = -1;
    for (int b; (b = readByte(kEscapeWait_ms)) >= 0;) {
        if (isFinal(b)) {
            final = b;
            break;
        }
        if (length == sizeof text)
            overlong = true;
        else
            text[length++] = static_cast<char>(b);
    }
    Parameters p;
    if (final < 0 || overlong || !parse(text, length, &p)) return;
    keys::Key key;
    if (final == 'u') {
        unsigned modifiers = p.value[1][0] > 0 ? p.value[1][0] - 1 : 0;
        if (raisedSignal(p.value[0][0], modifiers, p.value[1][1])) return;
        // The key's place on a US keyboard, when the layout puts another character there.
        unsigned code = p.value[0][2] ? p.value[0][2] : p.value[0][0];
        if (keyOfCode(code, &key)) report(key, p);
    } else if (final == 'O' && length == 0) {
        releaseHeld();
    } else if (final == '~') {
        if (fromTable(kTildeKeys, p.value[0][0], &key)) report(key, p);
    } else if (fromTable(kLetterKeys, static_cast<unsigned>(final), &key)) {
        report(key, p);
    }
}

// After an Esc: a CSI or SS3 sequence, Esc itself, or Alt with a key, as terminals send it.
void escapeSequence() {
    for (;;) {
        int c = readByte(kEscapeWait_ms);
        if (c == '[') {
            controlSequence();
            return;
        }
        if (c == 'O') {
            int final = readByte(kEscapeWait_ms);
            keys::Key key;
            if (final >= 0 && fromTable(kLetterKeys, static_cast<unsigned>(final), &key))
                report(key, Parameters{});
            return;
        }
        if (c == 0x1B) { // Esc twice: the second may begin a sequence
            tapNamed("esc");
            continue;
        }
        keys::Key key;
        bool shifted, ctrl;
        if (c >= 0 && keys::for_character(static_cast<unsigned char>(c), &key, &shifted, &ctrl))
            tapWith(kAltBit | (shifted ? kShiftBit : 0) | (ctrl ? kCtrlBit : 0), key);
        else
            tapNamed("esc"); // Esc alone
        return;
    }
}

void character(unsigned char c) {
    keys::Key key;
    bool shifted, ctrl;
    if (!keys::for_character(c, &key, &shifted, &ctrl)) return; // not on a US keyboard
    tapWith((shifted ? kShiftBit : 0) | (ctrl ? kCtrlBit : 0), key);
}

void* reader(void*) {
    while (!shutting_down()) {
        int c = readByte(kPoll_ms);
        if (c == -2) continue;
        if (c < 0) break;
        if (c == 0x1B)
            escapeSequence();
        else
            character(static_cast<unsigned char>(c));
    }
    host_keyboard::source_ended("standard input has ended");
    return nullptr;
}

} // namespace

bool start() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    const char* name = ttyname(STDIN_FILENO);
    ttyFd = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (ttyFd < 0) ttyFd = STDIN_FILENO; // a terminal opened for reading and writing, as a rule
    installHandlers();
    add_restorer(restore); // a fault or a fatal line of the machine's puts the terminal back too
    applyRaw();
    askTerminal();
    enable();
    start_thread(reader, nullptr);
    return true;
}

void restore() {
    bool wasEnhanced = enhanced.exchange(false);
    if (wasEnhanced) writeAll(ttyFd, kDisable);
    if (!raw.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Reports still unread (the release of the key that ended the program) would reach the
    // shell as text.
    if (wasEnhanced) tcflush(STDIN_FILENO, TCIFLUSH);
}

} // namespace pc::terminal
