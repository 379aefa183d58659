#include "pc/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "pc/clock.h"
#include "pc/host_keyboard.h"
#include "pc/keys.h"
#include "pc/machine.h"

namespace pc::terminal {
namespace {

constexpr int kEscapeWait_ms = 40; // an Esc alone is not followed by the rest of a sequence
constexpr int kPoll_ms = 100;

termios saved{};
std::atomic<bool> raw{false};

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousFault[sizeof kFaultSignals / sizeof kFaultSignals[0]];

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

// A fault restores the terminal and hands over to whoever handled it before.
void onFault(int signal) {
    restore();
    for (std::size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
        if (kFaultSignals[i] == signal) sigaction(signal, &previousFault[i], nullptr);
}

void onStop(int) {
    restore();
    std::signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
}

void onContinue(int) {
    applyRaw();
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
    action.sa_handler = onFault;
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
        sigaction(kFaultSignals[i], &action, &previousFault[i]);
    std::signal(SIGTSTP, onStop);
    std::signal(SIGCONT, onContinue);
}

int readByte(int timeout_ms) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready = retry_eintr([&] { return poll(&fd, 1, timeout_ms); });
    if (ready <= 0) return ready == 0 ? -2 : -1;
    unsigned char c;
    ssize_t n = retry_eintr([&] { return read(STDIN_FILENO, &c, 1); });
    return n == 1 ? c : -1;
}

void tapNamed(const char* name) {
    keys::Key key;
    if (keys::lookup(name, std::strlen(name), &key)) keys::tap(key);
}

// CSI and SS3 sequences of the common terminals for the grey keys and the F keys.
void escapeSequence() {
    int c = readByte(kEscapeWait_ms);
    if (c != '[' && c != 'O') {
        tapNamed("esc");
        if (c >= 0) {
            keys::Key key;
            bool shifted, ctrl;
            if (keys::for_character(static_cast<unsigned char>(c), &key, &shifted, &ctrl)) {
                keys::Key alt;
                keys::lookup("lalt", 4, &alt);
                keys::tap_with(alt, key); // Esc then a key is how terminals send Alt+key
            }
        }
        return;
    }
    char seq[8] = {};
    int n = 0;
    for (int b; n < 7 && (b = readByte(kEscapeWait_ms)) >= 0;) {
        seq[n++] = static_cast<char>(b);
        if (b >= 0x40 && b <= 0x7E) break; // the final byte
    }
    struct Sequence {
        const char* tail;
        const char* key;
    };
    static constexpr Sequence kSequences[] = {
        {"A", "up"},        {"B", "down"},    {"C", "right"},   {"D", "left"},    {"H", "home"},
        {"F", "end"},       {"P", "f1"},      {"Q", "f2"},      {"R", "f3"},      {"S", "f4"},
        {"1~", "home"},     {"2~", "insert"}, {"3~", "delete"}, {"4~", "end"},    {"5~", "pageup"},
        {"6~", "pagedown"}, {"11~", "f1"},    {"12~", "f2"},    {"13~", "f3"},    {"14~", "f4"},
        {"15~", "f5"},      {"17~", "f6"},    {"18~", "f7"},    {"19~", "f8"},    {"20~", "f9"},
        {"21~", "f10"},     {"23~", "f11"},   {"24~", "f12"},   {"M", "kpenter"},
    };
    for (const Sequence& s : kSequences) {
        if (std::strcmp(seq, s.tail) == 0) {
            tapNamed(s.key);
            return;
        }
    }
}

void character(unsigned char c) {
    keys::Key key;
    bool shifted, ctrl;
    if (!keys::for_character(c, &key, &shifted, &ctrl)) return; // not on a US keyboard
    if (ctrl)
        keys::tap_with(keys::kLeftCtrl, key);
    else if (shifted)
        keys::tap_with(keys::kLeftShift, key);
    else
        keys::tap(key);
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
    installHandlers();
    applyRaw();
    start_thread(reader, nullptr);
    return true;
}

void restore() {
    if (raw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

} // namespace pc::terminal
