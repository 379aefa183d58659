#include "pc/host/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/mouse.h"
#include "pc/devices/svga.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"
#include "pc/host/terminal_input.h"

namespace pc::terminal {
namespace {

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
// Mouse reports of every motion, in the SGR form (no limit on the columns), and off again.
constexpr char kMouseOn[] = "\x1b[?1003h\x1b[?1006h";
constexpr char kMouseOff[] = "\x1b[?1006l\x1b[?1003l";
constexpr unsigned kFallbackColumns = 80, kFallbackRows = 25;

termios saved{};
int ttyFd = -1;      // the terminal for our requests: standard output may go elsewhere
int inputFd = -1;    // where its keys are read: a description of our own, signalling its input
int inputFlags = -1; // the flags to give back when the input is standard input's own
bool reading = false;
std::atomic<bool> raw{false};
std::atomic<bool> speaksProtocol{false};
std::atomic<bool> enhanced{false};
std::atomic<bool> mouseReports{false};
std::atomic<bool> mouseAllowed{false}; // the terminal is ours: raw, not put back
std::atomic<bool> started{false};
bool dumb = false;                  // the terminal takes no requests
std::uint8_t mouseButtons = 0;      // held, as the terminal's reports tell
std::atomic<bool> continued{false}; // a stop was followed by a continue
std::atomic<bool> resumed{false};   // the program runs again after a stop: the pump lets go
std::int64_t wake_ns = 0;           // when the escape wait is over, on the host's clock
std::int64_t waitedFor_ns = 0;      // the reader's deadline that wake_ns is for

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

// Switches the key reports on (async-signal-safe); the reader learns of it in the pump.
bool enable() {
    if (!speaksProtocol || enhanced.exchange(true)) return false;
    writeAll(ttyFd, kEnable);
    return true;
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

// The terminal as the program had it, after a stop. The keys held when it stopped went up
// where we could not see them: the pump lets them go, as when the focus goes.
void resume() {
    if (inputFlags >= 0 && reading) host_keyboard::signal_on_input(inputFd);
    applyRaw();
    enable();
    mouseAllowed = true;
    if (mouse::reporting()) mouse_wanted();
    resumed = true;
    cpu::doorbell(1);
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

// The time for the escape wait: the machine's, which a test may drive.
std::int64_t now() {
    return clock::machine().now_ns();
}

// What the reader makes of the terminal's bytes goes to the keyboard and to the process.
class ToMachine final : public terminal_input::Sink {
public:
    void key(keys::Key key, terminal_input::Change change) override {
        switch (change) {
        case terminal_input::Change::press:
            keys::press(key);
            break;
        case terminal_input::Change::release:
            keys::release(key);
            break;
        case terminal_input::Change::tap:
            keys::tap(key);
            break;
        }
    }
    bool signal(int number) override {
        // Where nothing could continue the program, Ctrl+Z is an ordinary key.
        if (number == SIGTSTP && !stoppable()) return false;
        kill(getpid(), number);
        return true;
    }
    void mouse(const terminal_input::Mouse& event) override;
    void protocol_spoken() override {
        speaksProtocol = true;
        if (enable()) reader->reports_on();
    }

    std::optional<terminal_input::Reader> reader;
};
ToMachine machine;

// A cell of the terminal as the pixel at its middle in the picture the card shows.
mouse::Report pointAt(unsigned column, unsigned row) {
    winsize size{};
    if (ioctl(ttyFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        size.ws_col = kFallbackColumns, size.ws_row = kFallbackRows;
    const svga::Mode& mode = svga::mode();
    std::int64_t width = mode.text ? mode.width * 8 : mode.width;
    std::int64_t height = mode.text ? mode.height * 16 : mode.height;
    auto middle = [](unsigned cell, unsigned cells, std::int64_t pixels) {
        std::int64_t at = std::min<std::int64_t>(std::max(cell, 1u), cells) * 2 - 1;
        return static_cast<std::int32_t>(at * pixels / (2 * std::int64_t{cells}));
    };
    return {middle(column, size.ws_col, width), middle(row, size.ws_row, height), 0};
}

void ToMachine::mouse(const terminal_input::Mouse& event) {
    static constexpr std::uint8_t kBits[3] = {mouse::kLeft, mouse::kMiddle, mouse::kRight};
    if (event.button < 3) {
        if (event.action == terminal_input::Mouse::Action::press)
            mouseButtons |= kBits[event.button];
        else if (event.action == terminal_input::Mouse::Action::release)
            mouseButtons &= static_cast<std::uint8_t>(~kBits[event.button]);
    } else if (event.action != terminal_input::Mouse::Action::motion) {
        return; // the wheel and the extra buttons: no button of the PC's mouse
    }
    mouse::Report report = pointAt(event.column, event.row);
    report.buttons = mouseButtons;
    mouse::send(report);
}

// Whether the terminal says it cannot take our requests: nothing is written to it then.
bool dumbTerminal() {
    const char* type = std::getenv("TERM");
    return type && std::strcmp(type, "dumb") == 0;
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
    machine.reader.emplace(machine, (saved.c_lflag & ISIG) != 0);
    reading = host_keyboard::signal_on_input(inputFd);
    if (!reading) return false;
    dumb = dumbTerminal();
    if (!dumb) writeAll(ttyFd, kQuery);
    started = true;
    mouseAllowed = true;
    if (mouse::reporting()) mouse_wanted();
    cpu::doorbell(1); // for what was typed before
    return true;
}

void mouse_wanted() {
    // Once the terminal is put back (the program ends, or stops) it is no longer ours to ask:
    // a mouse report still on its way at the end must not switch them on again. A restore may
    // interrupt this at any point (it is a signal's handler): whichever comes second switches
    // them off.
    if (!started || dumb || !mouseAllowed || mouseReports.exchange(true)) return;
    writeAll(ttyFd, kMouseOn);
    if (!mouseAllowed && mouseReports.exchange(false)) writeAll(ttyFd, kMouseOff);
}

std::int64_t pump() {
    if (!reading) return keys::kNever;
    terminal_input::Reader& reader = *machine.reader;
    if (resumed.exchange(false)) {
        reader.release_held();
        if (enhanced) reader.reports_on();
    }
    for (;;) {
        unsigned char bytes[256];
        ssize_t n = retry_eintr([&] { return read(inputFd, bytes, sizeof bytes); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break; // nothing more came
        if (n <= 0) {
            stopReading("standard input has ended");
            return keys::kNever;
        }
        reader.take(bytes, static_cast<std::size_t>(n), now());
        // A terminal hands over all it holds at once: less than asked for is all there was.
        if (static_cast<std::size_t>(n) < sizeof bytes) break;
    }
    reader.expire(now());
    if (!reader.waiting()) return keys::kNever;
    // The wait is over on the machine's clock; the keyboard's alarm looks on the host's (the
    // same, unless a test drives the machine's, and then looks again itself).
    if (reader.deadline_ns() != waitedFor_ns) {
        waitedFor_ns = reader.deadline_ns();
        wake_ns = clock::monotonic_ns() + (waitedFor_ns - now());
    }
    return wake_ns > clock::monotonic_ns() ? wake_ns : keys::kNever;
}

void restore() {
    mouseAllowed = false;
    if (inputFlags >= 0) fcntl(STDIN_FILENO, F_SETFL, inputFlags);
    bool wasEnhanced = enhanced.exchange(false);
    if (wasEnhanced) writeAll(ttyFd, kDisable);
    if (mouseReports.exchange(false)) writeAll(ttyFd, kMouseOff);
    if (!raw.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Reports still unread (the release of the key that ended the program) would reach the
    // shell as text.
    if (wasEnhanced) tcflush(STDIN_FILENO, TCIFLUSH);
}

} // namespace pc::terminal
