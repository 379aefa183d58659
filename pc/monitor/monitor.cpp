#include "pc/monitor/monitor.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/scanout.h"
#include "pc/monitor/monitor_image.h"
#include "pc/monitor/png_snapshot.h"
#include "pc/monitor/sound.h"

namespace pc::monitor {
namespace {

constexpr unsigned kMaxNumber = 99'999;
constexpr std::int64_t kRetry_ns = 5'000'000; // the card was midway through a change
constexpr unsigned kDefaultRefreshHz = 70;

class Headless final : public Backend {
public:
    const char* name() const override { return "none"; }
    void stop() override {}
};
Headless headless;

Backend* chosen = nullptr;
psf_font::Font consoleFont;

// Snapshots are written on the program's thread: at its key waits and its end, and from the
// snapshot clock's signal (every N frames, Ctrl+F5). One at a time, into memory taken at start.
struct Snapshots {
    const char* folder = nullptr; // null: no snapshots at all
    bool replacing = false;       // KIVPC_SNAPSHOT's folder: numbered from 1, replacing files
    bool at_waits = false;        // at each key wait and at the end
    unsigned every_frames = 0;
    unsigned written = 0;
    std::uint8_t* pixels = nullptr;
    scanout::Picture picture;
    monitor_image::Image image;
    std::atomic<bool> busy{false};    // one is being written (a signal may come meanwhile)
    std::atomic<bool> pending{false}; // Ctrl+F5 asked for one
    bool clock_made = false;
    timer_t clock{};
    std::int64_t next_frame_ns = 0;
};
Snapshots snapshots;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Lines on stderr from wherever a snapshot is written, signal handlers included.
void say(const char* const* parts) {
    char line[PATH_MAX + 512];
    std::size_t n = 0;
    for (; *parts; ++parts)
        for (const char* c = *parts; *c && n < sizeof line - 1; ++c)
            line[n++] = *c;
    line[n++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
}

// "<folder>/snapshot-NNNN.png", formatted by hand: snprintf is not async-signal-safe.
bool pathOf(unsigned number, char* path, std::size_t size) {
    std::size_t folder = std::strlen(snapshots.folder);
    constexpr char kName[] = "/snapshot-";
    char digits[8];
    int count = 0;
    for (unsigned n = number; count < 4 || n; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);
    if (folder + sizeof kName + count + 5 > size) return false;
    char* out = path;
    std::memcpy(out, snapshots.folder, folder);
    out += folder;
    std::memcpy(out, kName, sizeof kName - 1);
    out += sizeof kName - 1;
    while (count)
        *out++ = digits[--count];
    std::memcpy(out, ".png", 5);
    return true;
}

enum class Taken { written, failed, card_busy };

Taken take() {
    if (!scanout::current(snapshots.picture)) return Taken::card_busy;
    // A snapshot shows the blinking things in their visible phase, so it does not depend on the
    // moment it was taken.
    monitor_image::render(snapshots.picture, consoleFont, {}, &snapshots.image);
    png_snapshot::Indexed indexed{snapshots.image.width, snapshots.image.height,
                                  snapshots.image.pixels, snapshots.image.palette};
    char path[PATH_MAX];
    char why[256];
    for (unsigned number = snapshots.written + 1; number <= kMaxNumber; ++number) {
        if (!pathOf(number, path, sizeof path)) break;
        png_snapshot::Result r = snapshots.replacing
                                     ? (png_snapshot::write(path, indexed, why, sizeof why)
                                            ? png_snapshot::Result::written
                                            : png_snapshot::Result::failed)
                                     : png_snapshot::write_new(path, indexed, why, sizeof why);
        if (r == png_snapshot::Result::exists) continue; // a file of an earlier run stays
        if (r == png_snapshot::Result::written) {
            snapshots.written = number;
            return Taken::written;
        }
        const char* parts[] = {"kivpc: cannot write the snapshot ", path, ": ", why, nullptr};
        say(parts);
        return Taken::failed;
    }
    const char* parts[] = {"kivpc: no snapshot: no free number left in ", snapshots.folder,
                           nullptr};
    say(parts);
    return Taken::failed;
}

// ---- The snapshot clock ----

#if defined(__EMSCRIPTEN__)
// In the browser no signal breaks in: the snapshot clock is an event of the machine's clock,
// whose time is the browser's own.
clock::EventId clockEvent = clock::kNoEvent;
void onClock(int);
void clockDue() {
    onClock(0);
}

void arm(std::int64_t at_ns) {
    clock::schedule(clockEvent, at_ns);
}
#else
void arm(std::int64_t at_ns) {
    itimerspec when{};
    when.it_value.tv_sec = at_ns / 1'000'000'000;
    when.it_value.tv_nsec = at_ns % 1'000'000'000;
    timer_settime(snapshots.clock, TIMER_ABSTIME, &when, nullptr);
}
#endif

std::int64_t framePeriod_ns() {
    unsigned hz = snapshots.picture.refresh_hz ? snapshots.picture.refresh_hz : kDefaultRefreshHz;
    return std::int64_t{snapshots.every_frames} * 1'000'000'000 / hz;
}

// Takes the snapshots that are due, or looks again shortly when the program's thread is busy
// with one or the card midway through a change.
void onClock(int) {
    int saved = errno;
    std::int64_t now = now_ns();
    bool due = snapshots.pending || (snapshots.every_frames && now >= snapshots.next_frame_ns);
    if (due && !snapshots.busy) {
        snapshots.busy = true;
        Taken t = take();
        snapshots.busy = false;
        if (t != Taken::card_busy) {
            snapshots.pending = false;
            if (snapshots.every_frames && now >= snapshots.next_frame_ns) {
                std::int64_t period = framePeriod_ns();
                snapshots.next_frame_ns += period;
                if (snapshots.next_frame_ns <= now) // fell behind: skip, never race to catch up
                    snapshots.next_frame_ns = now + period;
            }
            due = false;
        }
    }
    if (due) {
        arm(now + kRetry_ns);
    } else if (snapshots.every_frames) {
        arm(snapshots.next_frame_ns);
    }
    errno = saved;
}

void makeClock() {
#if defined(__EMSCRIPTEN__)
    clockEvent = clock::add_event("snapshot clock", clockDue, nullptr);
#else
    struct sigaction action {};
    action.sa_handler = onClock;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(snapshot_signal(), &action, nullptr);
    // On the program's thread, which boots the machine.
    snapshots.clock = clock::thread_timer(snapshot_signal(), "the snapshot clock");
#endif
    snapshots.clock_made = true;
    if (snapshots.every_frames) {
        scanout::current(snapshots.picture);
        snapshots.next_frame_ns = now_ns() + framePeriod_ns();
        arm(snapshots.next_frame_ns);
    }
}

// ---- At start ----

void prepareFolder(const char* folder) {
    if (mkdir(folder, 0777) != 0 && errno != EEXIST)
        fail(1, "KIVPC_SNAPSHOT: cannot make the folder '%s': %s", folder, std::strerror(errno));
    struct stat st {};
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        fail(1, "KIVPC_SNAPSHOT: '%s' is not a folder", folder);
}

// KIVPC_SNAPSHOT names the folder, whose snapshots are numbered from 1; without it, the
// snapshots asked for (every N frames, Ctrl+F5) go to the current folder, after any there.
void prepareSnapshots(const Settings& s) {
    snapshots.every_frames = s.snapshot_every_frames;
    snapshots.folder = s.snapshot_dir ? s.snapshot_dir : ".";
    snapshots.replacing = s.snapshot_dir != nullptr;
    snapshots.at_waits = s.snapshot_dir && !s.snapshot_every_frames;
    if (s.snapshot_dir) prepareFolder(s.snapshot_dir);
    snapshots.pixels = static_cast<std::uint8_t*>(std::malloc(monitor_image::kMaxPixels));
    if (!snapshots.pixels) fail(1, "no memory for the monitor's snapshots");
    snapshots.image.pixels = snapshots.pixels;
}

void blockClock() {
    if (!snapshots.clock_made) return;
#if defined(__EMSCRIPTEN__)
    clock::remove_event(clockEvent);
#else
    sigset_t clock;
    sigemptyset(&clock);
    sigaddset(&clock, snapshot_signal());
    sigprocmask(SIG_BLOCK, &clock, nullptr);
    timer_delete(snapshots.clock);
#endif
    snapshots.clock_made = false;
}

} // namespace

Backend* headless_backend() {
    return &headless;
}

int link_signal() {
    return SIGRTMIN + 12;
}

int snapshot_signal() {
    return SIGRTMIN + 13;
}

void start() {
    if (chosen) return;
    const Settings& s = settings();
    bool snapshotsKept = s.display_window || s.snapshot_dir || s.snapshot_every_frames;
#if defined(__EMSCRIPTEN__)
    snapshotsKept = true; // the page shows the text screen in the console font
#endif
    if (snapshotsKept) {
        char why[128];
        if (!psf_font::load(psf_font::kDefaultPath, &consoleFont, why, sizeof why))
            fail(1, "cannot read the console font %s (from the console-data package): %s",
                 psf_font::kDefaultPath, why);
        prepareSnapshots(s);
    }
    sound::start();
    if (s.display_window) chosen = window_backend();
    if (!chosen) chosen = headless_backend();
    if (s.snapshot_every_frames || chosen != headless_backend()) makeClock();
}

void stop() {
    if (!chosen) return;
    sound::stop();
    blockClock();
    if (snapshots.at_waits || snapshots.every_frames) snapshot();
    chosen->stop();
}

const char* backend_name() {
    return chosen ? chosen->name() : "none";
}

const psf_font::Font& font() {
    return consoleFont;
}

void program_starts_waiting() {
    if (snapshots.at_waits) snapshot();
}

bool snapshot() {
    if (!snapshots.pixels || snapshots.busy.exchange(true)) return false;
    bool written = take() == Taken::written;
    snapshots.busy = false;
    return written;
}

void request_snapshot() {
    if (!snapshots.clock_made) return;
    snapshots.pending = true;
    arm(now_ns());
}

} // namespace pc::monitor
