// The window backend on the machine's side: it starts the monitor program (kivpc-monitor), which
// shows the card's picture in a window of its own process, so that no library of the window
// ever loads into the program's. The program's messages (keys, Ctrl+F5, the window closed)
// arrive on a socket by signal-driven I/O aimed at the program's thread: no host thread reads
// them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/mouse.h"
#include "pc/devices/svga.h"
#include "pc/host/host_keyboard.h"
#include "pc/monitor/monitor.h"
#include "pc/monitor/window_link.h"

extern char** environ;

namespace pc::monitor {
namespace {

constexpr int kOpenWait_ms = 10'000;
constexpr int kCloseWait_ms = 5'000;
constexpr int kFirstSpareFd = 10;
constexpr long kRetry_ns = 1'000'000;

struct Link {
    pid_t pid = -1;
    int socket = -1;
    bool typing = false;            // the window is a keyboard
    std::atomic<bool> alive{false}; // the window is up and its program running
    std::atomic<bool> stopping{false};
    timer_t retry{}; // looks at the socket again when it could not be read
};
Link link;

} // namespace
} // namespace pc::monitor

// Defined by a program built against an installed package (pc/dos.h), else null.
extern const char* const kivpc_install_prefix __attribute__((weak));

namespace pc::monitor {
namespace {

// True when the running program lies in this build tree.
bool inBuildTree() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    return std::strncmp(self, KIVPC_BUILD_TREE, std::strlen(KIVPC_BUILD_TREE)) == 0;
}

const char* programPath() {
    const char* path = std::getenv("KIVPC_MONITOR");
    if (path && *path) return path;
    static char installed[4096];
    if (&kivpc_install_prefix && kivpc_install_prefix && *kivpc_install_prefix) {
        std::snprintf(installed, sizeof installed, "%s%s", kivpc_install_prefix,
                      KIVPC_MONITOR_IN_PREFIX);
        return installed;
    }
    if (inBuildTree() && access(KIVPC_MONITOR_PATH, X_OK) == 0) return KIVPC_MONITOR_PATH;
    return KIVPC_MONITOR_INSTALLED_PATH;
}

// Starts the program with the link's descriptors in place, in a process group of its own so
// that the terminal's Ctrl+C and Ctrl+Z reach only the machine; false with errno set.
bool spawn(int socket) {
    const int wanted[] = {svga::memory_fd(), svga::page_fd(), socket};
    const int places[] = {window_link::kMemoryFd, window_link::kPageFd, window_link::kSocketFd};
    int spare[3] = {-1, -1, -1}; // above the places, so that no dup2 overwrites another
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i)
        ok = (spare[i] = fcntl(wanted[i], F_DUPFD_CLOEXEC, kFirstSpareFd)) >= 0;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    int error = ok ? 0 : errno;
    if (ok) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        for (int i = 0; i < 3; ++i)
            posix_spawn_file_actions_adddup2(&actions, spare[i], places[i]);
        posix_spawn_file_actions_addclosefrom_np(&actions, window_link::kSocketFd + 1);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
        const char* path = programPath();
        char* argv[] = {const_cast<char*>(path),
                        link.typing ? const_cast<char*>(window_link::kTypingArgument) : nullptr,
                        nullptr};
        error = posix_spawn(&link.pid, path, &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : spare)
        if (fd >= 0) close(fd);
    errno = error;
    return error == 0;
}

void reap(int timeout_ms) {
    if (link.pid <= 0) return;
    for (int waited = 0;; waited += 10) {
        if (waitpid(link.pid, nullptr, WNOHANG) != 0) {
            link.pid = -1;
            return;
        }
        if (waited >= timeout_ms) break;
        clock::sleep_ms(10);
    }
    kill(link.pid, SIGKILL);
    retry_eintr([] { return waitpid(link.pid, nullptr, 0); });
    link.pid = -1;
}

// The window went away without being closed: its program died. The program runs on headless.
void lost() {
    if (!link.alive.exchange(false) || link.stopping) return;
    fcntl(link.socket, F_SETFL, O_NONBLOCK); // no more signals from it
    constexpr char kLine[] = "kivpc: the monitor window is gone; the program runs on without it\n";
    ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
    if (link.typing) host_keyboard::source_ended("the monitor window, its keyboard, is gone");
}

void handle(const window_link::Message& m, std::size_t length) {
    using window_link::Kind;
    switch (m.kind) {
    case Kind::keys:
        // As a real keyboard's buffer, a controller the program does not empty loses keys.
        if (length >= 2 && m.count <= window_link::kMaxKeyBytes) keyboard::send(m.bytes, m.count);
        break;
    case Kind::mouse:
        if (length == sizeof m) mouse::send({m.x, m.y, m.buttons});
        break;
    case Kind::snapshot:
        request_snapshot();
        break;
    case Kind::closed: // as Ctrl+C does, terminal handling included
        kill(getpid(), SIGINT);
        break;
    default:
        break;
    }
}

// Arms the link's own timer to look at the socket again in a moment.
void retrySoon() {
    itimerspec when{};
    when.it_value.tv_nsec = kRetry_ns;
    timer_settime(link.retry, 0, &when, nullptr);
}

void onMessages(int) {
    int saved = errno;
    // With interrupts masked the program may be inside the keyboard controller (as the machine's
    // own input is, from IRQ 1): the messages wait in the socket until they are taken again.
    if (!cpu::interrupts_enabled()) {
        retrySoon();
        errno = saved;
        return;
    }
    for (;;) {
        window_link::Message m;
        ssize_t n = recv(link.socket, &m, sizeof m, MSG_DONTWAIT);
        if (n > 0) {
            handle(m, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) lost();
        break;
    }
    errno = saved;
}

// The program's first message: the window is up, or why it is not. Empty on time-out.
bool firstMessage(window_link::Message* m, const char** trouble) {
    std::int64_t deadline = clock::monotonic_ns() + std::int64_t{kOpenWait_ms} * 1'000'000;
    for (;;) {
        std::int64_t left_ms = (deadline - clock::monotonic_ns()) / 1'000'000;
        if (left_ms <= 0) {
            *trouble = "the display did not answer";
            return false;
        }
        pollfd p{link.socket, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = retry_eintr([&] { return recv(link.socket, m, sizeof *m, 0); });
        if (n > 0) return true;
        *trouble = "the monitor program ended";
        return false;
    }
}

// From here on the program's messages come as a signal to the program's thread.
void listen() {
    struct sigaction action {};
    action.sa_handler = onMessages;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(link_signal(), &action, nullptr);
    link.retry = clock::thread_timer(link_signal(), "the monitor window's timer");
    f_owner_ex owner{F_OWNER_TID, gettid()};
    fcntl(link.socket, F_SETOWN_EX, &owner);
    fcntl(link.socket, F_SETSIG, link_signal());
    fcntl(link.socket, F_SETFL, O_NONBLOCK | O_ASYNC);
    // Messages sent before the socket signalled are read now.
    sigset_t only, previous;
    sigemptyset(&only);
    sigaddset(&only, link_signal());
    sigprocmask(SIG_BLOCK, &only, &previous);
    onMessages(0);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Said in one line; the program, if it still runs, ends when its socket closes (at once when
// it does not answer).
void declined(const char* why, int wait_ms = kCloseWait_ms) {
    std::fprintf(stderr, "kivpc: no window (%s): running without one\n", why);
    if (link.socket >= 0) close(link.socket);
    link.socket = -1;
    reap(wait_ms);
}

class WindowBackend final : public Backend {
public:
    const char* name() const override { return link.alive ? "window" : "none"; }
    void stop() override {
        link.stopping = true;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, link_signal());
        sigprocmask(SIG_BLOCK, &only, nullptr);
        if (link.socket >= 0) close(link.socket); // the program sees the end and closes
        link.socket = -1;
        reap(kCloseWait_ms);
    }
};
WindowBackend backend;

} // namespace

Backend* window_backend() {
    link.typing = settings().key_script == nullptr;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        char why[160];
        std::snprintf(why, sizeof why, "cannot make its socket: %s", std::strerror(errno));
        declined(why);
        return nullptr;
    }
    link.socket = ends[0];
    bool started = spawn(ends[1]);
    close(ends[1]);
    if (!started) {
        char why[PATH_MAX];
        std::snprintf(why, sizeof why, "cannot start the monitor program %s: %s", programPath(),
                      std::strerror(errno));
        declined(why);
        return nullptr;
    }
    window_link::Message m;
    const char* trouble = nullptr;
    if (!firstMessage(&m, &trouble)) {
        declined(trouble, 0);
        return nullptr;
    }
    if (m.kind != window_link::Kind::opened) {
        m.why[sizeof m.why - 1] = '\0';
        declined(m.kind == window_link::Kind::declined ? m.why : "the monitor program misspoke");
        return nullptr;
    }
    link.alive = true;
    if (link.typing) host_keyboard::add_source();
    listen();
    return &backend;
}

} // namespace pc::monitor
