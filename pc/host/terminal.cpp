#include "pc/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"

namespace pc::terminal {
namespace {

// An Esc alone is not followed by the rest of a sequence within this time; nor is a sequence
// that was cut off.
constexpr std::int64_t kEscapeWait_ns = 40 * 1'000'000;

// The progressive keyboard-enhancement protocol. The query asks for its flags and then for the
// device attributes, which every terminal reports. The answers come in with the keys, whenever
// the terminal sends them: until the protocol's answer has come, the terminal is a plain one.
constexpr char kQuery[] = "\x1b[?u\x1b[c";
// Flags: disambiguated escape codes (1), event types (2), alternate keys (4), all keys as
// escape codes (8), so that modifiers alone and releases are reported too. A terminal may take
// only some of them, so it is asked again which it took. Focus reports come with them: keys let
// go in another window send no release here.
constexpr char kEnable[] = "\x1b[>15u\x1b[?u\x1b[?1004h";
constexpr char kDisable[] = "\x1b[<u\x1b[?1004l";

// Modifier bits of a report (sent as 1 + the bits) and its event types. Above the modifiers
// come the lock states (Caps Lock 64, Num Lock 128), which change no key's meaning.
constexpr unsigned kShiftBit = 0b001;
constexpr unsigned kAltBit = 0b010;
constexpr unsigned kCtrlBit = 0b100;
constexpr unsigned kModifierBits = 0b11'1111; // Shift, Alt, Ctrl, Super, Hyper, Meta
constexpr unsigned kRelease = 3;              // 1 is a press, 2 a repeat

// The flags the terminal took, as it answers the second question.
constexpr unsigned kEventTypes = 2;
constexpr unsigned kAllKeys = 8;

termios saved{};
int ttyFd = -1;      // the terminal for our requests: standard output may go elsewhere
int inputFd = -1;    // where its keys are read: a description of our own, signalling its input
int inputFlags = -1; // the flags to give back when the input is standard input's own
bool reading = false;
std::atomic<bool> raw{false};
bool speaksProtocol = false;
std::atomic<bool> enhanced{false};
// What the terminal said it took: until it answers, reports are read as a plain terminal's.
std::atomic<unsigned> granted{0};
// Modifiers pressed for a report of a terminal that does not report them as keys.
unsigned synthesized = 0;
std::atomic<bool> continued{false}; // a stop was followed by a continue

// Keys this reader pressed and has not released, by extended prefix and make code (the
// reader's own): a key goes up only once, however often its release is reported.
bool held[2][0x80] = {};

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
    if (!speaksProtocol || enhanced.exchange(true)) return;
    granted = 0;
    writeAll(ttyFd, kEnable);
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

// The parent of `pid`, from /proc (async-signal-safe); -1 when it cannot be read.
pid_t parentOf(pid_t pid) {
    char path[32] = "/proc/";
    char* p = path + std::strlen(path);
    char digits[12];
    int n = 0;
    for (pid_t v = pid; n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0)
        *p++ = digits[--n];
    std::strcpy(p, "/stat");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char stat[512];
    ssize_t length = retry_eintr([&] { return read(fd, stat, sizeof stat - 1); });
    close(fd);
    if (length <= 0) return -1;
    stat[length] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so the last parenthesis ends it.
    char* end = std::strrchr(stat, ')');
    if (!end || end[1] != ' ' || !end[2] || end[3] != ' ') return -1;
    pid_t parent = 0;
    for (const char* d = end + 4; *d >= '0' && *d <= '9'; ++d)
        parent = parent * 10 + (*d - '0');
    return parent;
}

// Whether a stop signal would stop us. The kernel discards it in an orphaned process group
// (no member's parent in another group of the same session): nobody is there to continue the
// program, as under `tmux new-session prog` or `ssh -t host prog`. The members we can see are
// this process and the ancestors in its group.
bool stoppable() {
    pid_t group = getpgrp();
    pid_t session = getsid(0);
    pid_t pid = getpid();
    for (int depth = 0; depth < 64; ++depth) {
        pid_t parent = depth == 0 ? getppid() : parentOf(pid);
        if (parent <= 1) return false; // init continues nobody
        pid_t parentGroup = getpgid(parent);
        if (parentGroup < 0) return false;
        if (parentGroup != group) return getsid(parent) == session;
        pid = parent;
    }
    return false;
}

// The terminal as the program had it, after a stop.
void resume() {
    if (inputFlags >= 0 && reading) host_keyboard::signal_on_input(inputFd);
    applyRaw();
    enable();
}

// Stops as the terminal's suspend key asks, with the terminal as it was, where someone can
// continue the program; elsewhere the terminal stays raw and the program runs on.
void onStop(int) {
    int saved_errno = errno;
    if (stoppable()) {
        restore();
        continued = false;
        std::signal(SIGTSTP, SIG_DFL);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        raise(SIGTSTP);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr); // stops here until continued
        std::signal(SIGTSTP, onStop);
        if (!continued) resume(); // the stop was discarded after all
    }
    errno = saved_errno;
}

void onContinue(int) {
    int saved_errno = errno;
    continued = true;
    resume();
    errno = saved_errno;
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
    // The fault signals are the machine's fault handler's; it puts the terminal back through
    // the restorer that start() adds.
    action.sa_flags = SA_RESTART;
    action.sa_handler = onStop;
    sigaction(SIGTSTP, &action, nullptr);
    action.sa_handler = onContinue;
    sigaction(SIGCONT, &action, nullptr);
}

bool isFinal(int c) {
    return c >= 0x40 && c <= 0x7E;
}

// The time for the escape wait: the machine's, which a test may drive.
std::int64_t now() {
    return clock::machine().now_ns();
}

bool& isHeld(keys::Key key) {
    return held[key.extended][key.code & 0x7F];
}

void pressKey(keys::Key key) {
    keys::press(key);
    isHeld(key) = true;
}

void releaseKey(keys::Key key) {
    if (!isHeld(key)) return; // up already (let go with the focus, or by a tap since)
    isHeld(key) = false;
    keys::release(key);
}

// A tap of a key held down is its repeat and then its release.
void tapKey(keys::Key key) {
    keys::tap(key);
    isHeld(key) = false;
}

bool named(const char* name, keys::Key* key) {
    return keys::lookup(name, std::strlen(name), key);
}

void tapNamed(const char* name) {
    keys::Key key;
    if (named(name, &key)) tapKey(key);
}

bool same(keys::Key a, keys::Key b) {
    return a.code == b.code && a.extended == b.extended;
}

// Presses and releases a key with the modifiers a legacy sequence names held around it (a
// modifier that is held already stays held; a modifier key's own report names itself).
void tapWith(unsigned modifiers, keys::Key key) {
    const keys::Key around[] = {keys::kLeftShift, keys::kLeftAlt, keys::kLeftCtrl};
    const unsigned bits[] = {kShiftBit, kAltBit, kCtrlBit};
    bool pressed[3] = {};
    for (int i = 0; i < 3; ++i) {
        pressed[i] = (modifiers & bits[i]) && !isHeld(around[i]) && !same(around[i], key);
        if (pressed[i]) keys::press(around[i]);
    }
    tapKey(key);
    for (int i = 2; i >= 0; --i)
        if (pressed[i]) keys::release(around[i]);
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

// CSI Z: the back tab, Shift+Tab.
constexpr unsigned kBackTab = 'Z';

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

// A key code of a CSI ... u report: a character names the key that types it unshifted. Only
// the ISO key beside the left Shift types '<' unshifted.
bool keyOfCode(unsigned code, keys::Key* key) {
    if (code == '<') return named("iso", key);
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

// `code` is the character the layout gives the key, `base` the US key in its place (0 when not
// reported): Ctrl+C is found by either, whatever locks are on.
bool raisedSignal(unsigned code, unsigned base, unsigned modifiers, unsigned event) {
    if (!(saved.c_lflag & ISIG) || (modifiers & kModifierBits) != kCtrlBit || event == kRelease)
        return false;
    for (const SignalKey& k : kSignalKeys) {
        if (k.code != code && k.code != base) continue;
        // Where nothing could continue the program, Ctrl+Z is an ordinary key.
        if (k.signal == SIGTSTP && !stoppable()) return false;
        kill(getpid(), k.signal);
        return true;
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

// Brings the modifiers pressed for reports to `wanted` (for a terminal that reports only
// other keys).
void synthesize(unsigned wanted) {
    const struct {
        unsigned bit;
        keys::Key key;
    } modifiers[] = {
        {kShiftBit, keys::kLeftShift}, {kAltBit, keys::kLeftAlt}, {kCtrlBit, keys::kLeftCtrl}};
    for (const auto& m : modifiers) {
        if ((wanted & m.bit) && !(synthesized & m.bit)) pressKey(m.key);
        if (!(wanted & m.bit) && (synthesized & m.bit)) releaseKey(m.key);
    }
    synthesized = wanted;
}

// One key report. With event types it is a press, a repeat (the make code again, as the
// keyboard's typematic sends it) or a release; otherwise the key is pressed and released.
// Where the modifier keys are not reported themselves, the report's modifiers are held for it.
void report(keys::Key key, const Parameters& p) {
    unsigned modifiers = (p.value[1][0] > 0 ? p.value[1][0] - 1 : 0) & kModifierBits;
    unsigned event = p.value[1][1];
    unsigned flags = enhanced ? granted.load() : 0;
    if (!(flags & kEventTypes)) {
        tapWith(modifiers, key);
        return;
    }
    if (!(flags & kAllKeys) && event != kRelease) synthesize(modifiers);
    if (event == kRelease)
        releaseKey(key);
    else
        pressKey(key);
    if (!(flags & kAllKeys) && event == kRelease) synthesize(0);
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
    synthesized = 0; // those were among them
}

// What the bytes read so far are: keys as they come, or the part of a sequence seen so far.
enum class Part { ground, escape, control, single };
struct Sequence {
    Part part = Part::ground;
    char text[48] = {};
    std::size_t length = 0;
    bool overlong = false;
    std::int64_t deadline_ns = 0; // when what has come alone is all that comes
    std::int64_t wake_ns = 0;     // the same on the host's clock, for the keyboard's alarm
};
constinit Sequence sequence;

// What has come may be all that comes: so it is when the wait is over on the machine's clock.
// The keyboard's alarm looks on the host's (the same, unless a test drives the machine's).
void wait(std::int64_t at) {
    sequence.deadline_ns = at + kEscapeWait_ns;
    sequence.wake_ns = clock::monotonic_ns() + kEscapeWait_ns;
}

// An answer of the terminal's to a question of ours: the protocol's flags (CSI ? flags u): the
// first says that it is spoken, the next which flags it took.
void answer(const char* text, std::size_t length) {
    Parameters p;
    if (!parse(text, length, &p)) return;
    if (!speaksProtocol) {
        speaksProtocol = true;
        enable();
    } else {
        granted = p.value[0][0];
    }
}

void controlSequence(int final) {
    const char* text = sequence.text;
    std::size_t length = sequence.length;
    if (sequence.overlong) return;
    if (length > 0 && text[0] == '?') { // an answer (the device attributes need nothing)
        if (final == 'u') answer(text + 1, length - 1);
        return;
    }
    Parameters p;
    if (!parse(text, length, &p)) return;
    keys::Key key;
    if (final == 'u') {
        unsigned modifiers = p.value[1][0] > 0 ? p.value[1][0] - 1 : 0;
        if (raisedSignal(p.value[0][0], p.value[0][2], modifiers, p.value[1][1])) return;
        // The key's place on a US keyboard, when the layout puts another character there.
        unsigned code = p.value[0][2] ? p.value[0][2] : p.value[0][0];
        if (keyOfCode(code, &key)) report(key, p);
    } else if (final == 'O' && length == 0) {
        releaseHeld();
    } else if (final == kBackTab && length == 0) {
        if (named("tab", &key)) tapWith(kShiftBit, key);
    } else if (final == '~') {
        if (fromTable(kTildeKeys, p.value[0][0], &key)) report(key, p);
    } else if (fromTable(kLetterKeys, static_cast<unsigned>(final), &key)) {
        report(key, p);
    }
}

void character(unsigned char c) {
    keys::Key key;
    bool shifted, ctrl;
    if (!keys::for_character(c, &key, &shifted, &ctrl)) return; // not on a US keyboard
    tapWith((shifted ? kShiftBit : 0) | (ctrl ? kCtrlBit : 0), key);
}

// After an Esc: a CSI or SS3 sequence, Esc itself, or Alt with a key, as terminals send it.
void afterEscape(unsigned char c, std::int64_t at) {
    if (c == '[' || c == 'O') {
        sequence.part = c == '[' ? Part::control : Part::single;
        sequence.length = 0;
        sequence.overlong = false;
        wait(at);
        return;
    }
    if (c == 0x1B) { // Esc twice: the second may begin a sequence
        tapNamed("esc");
        wait(at);
        return;
    }
    sequence.part = Part::ground;
    keys::Key key;
    bool shifted, ctrl;
    if (keys::for_character(c, &key, &shifted, &ctrl))
        tapWith(kAltBit | (shifted ? kShiftBit : 0) | (ctrl ? kCtrlBit : 0), key);
    else
        tapNamed("esc");
}

void take(unsigned char c, std::int64_t at) {
    switch (sequence.part) {
    case Part::ground:
        if (c == 0x1B) {
            sequence.part = Part::escape;
            wait(at);
        } else {
            character(c);
        }
        return;
    case Part::escape:
        afterEscape(c, at);
        return;
    case Part::control:
        if (isFinal(c)) {
            sequence.part = Part::ground;
            controlSequence(c);
        } else if (sequence.length == sizeof sequence.text) {
            sequence.overlong = true;
        } else {
            sequence.text[sequence.length++] = static_cast<char>(c);
            wait(at);
        }
        return;
    case Part::single: {
        sequence.part = Part::ground;
        keys::Key key;
        if (fromTable(kLetterKeys, c, &key)) report(key, Parameters{});
        return;
    }
    }
}

// Nothing more came in time: an Esc alone is Esc, a sequence cut off is nothing.
void expire(std::int64_t at) {
    if (sequence.part == Part::ground || at < sequence.deadline_ns) return;
    if (sequence.part == Part::escape) tapNamed("esc");
    sequence.part = Part::ground;
}

void stopReading(const char* why) {
    reading = false;
    host_keyboard::source_ended(why);
}

} // namespace

bool start() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    const char* name = ttyname(STDIN_FILENO);
    ttyFd = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (ttyFd < 0) ttyFd = STDIN_FILENO; // a terminal opened for reading and writing, as a rule
    // Signal-driven input on a description of our own leaves standard input's flags as the
    // shell gave them; where there is none, standard input's flags are given back at the end.
    inputFd = name ? open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (inputFd < 0) {
        inputFd = STDIN_FILENO;
        inputFlags = fcntl(STDIN_FILENO, F_GETFL);
    }
    installHandlers();
    add_restorer(restore); // a fault or a fatal line of the machine's puts the terminal back too
    applyRaw();
    reading = host_keyboard::signal_on_input(inputFd);
    if (!reading) return false;
    writeAll(ttyFd, kQuery);
    cpu::doorbell(1); // for what was typed before
    return true;
}

std::int64_t pump() {
    if (!reading) return keys::kNever;
    for (;;) {
        pollfd fd{inputFd, POLLIN, 0};
        int ready = retry_eintr([&] { return poll(&fd, 1, 0); });
        if (ready <= 0) break;
        unsigned char bytes[256];
        ssize_t n = retry_eintr([&] { return read(inputFd, bytes, sizeof bytes); });
        if (n <= 0) {
            stopReading("standard input has ended");
            return keys::kNever;
        }
        std::int64_t at = now();
        for (ssize_t i = 0; i < n; ++i)
            take(bytes[i], at);
    }
    expire(now());
    bool waiting = sequence.part != Part::ground && sequence.wake_ns > clock::monotonic_ns();
    return waiting ? sequence.wake_ns : keys::kNever;
}

bool take_for_test(const unsigned char* bytes, std::size_t count) {
    std::int64_t at = now();
    for (std::size_t i = 0; i < count; ++i)
        take(bytes[i], at);
    expire(now());
    return sequence.part != Part::ground;
}

void reset_for_test(bool signals) {
    if (raw) return; // a terminal is being read
    sequence = Sequence{};
    speaksProtocol = false;
    enhanced = false;
    granted = 0;
    synthesized = 0;
    std::memset(held, 0, sizeof held);
    saved.c_lflag = signals ? ISIG : 0;
}

void restore() {
    if (inputFlags >= 0) fcntl(STDIN_FILENO, F_SETFL, inputFlags);
    bool wasEnhanced = enhanced.exchange(false);
    if (wasEnhanced) writeAll(ttyFd, kDisable);
    if (!raw.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Reports still unread (the release of the key that ended the program) would reach the
    // shell as text.
    if (wasEnhanced) tcflush(STDIN_FILENO, TCIFLUSH);
}

} // namespace pc::terminal
