#include "pc/monitor/monitor.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/scanout.h"
#include "pc/monitor/monitor_image.h"
#include "pc/monitor/png_snapshot.h"

namespace pc::monitor {
namespace {

constexpr int kSnapshotWait_s = 5;

class Headless final : public Backend {
public:
    const char* name() const override { return "none"; }
    void stop() override {}
};
Headless headless;

Backend* chosen = nullptr;
psf_font::Font consoleFont;

// Snapshots come from the program's thread and from the window's (Ctrl+F5): one at a time, into
// memory taken once at start.
struct Snapshots {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    const char* folder = nullptr;
    unsigned written = 0;
    std::uint8_t* pixels = nullptr;
    scanout::Picture picture;
    monitor_image::Image image;
};
Snapshots snapshots;

void prepareFolder(const char* folder) {
    if (mkdir(folder, 0777) != 0 && errno != EEXIST)
        fail(1, "KIVPC_SNAPSHOT: cannot make the folder '%s': %s", folder, std::strerror(errno));
    struct stat st {};
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        fail(1, "KIVPC_SNAPSHOT: '%s' is not a folder", folder);
    snapshots.pixels = static_cast<std::uint8_t*>(std::malloc(monitor_image::kMaxPixels));
    if (!snapshots.pixels) fail(1, "no memory for the monitor's snapshots");
    snapshots.image.pixels = snapshots.pixels;
    snapshots.folder = folder;
}

} // namespace

Backend* headless_backend() {
    return &headless;
}

void start() {
    if (chosen) return;
    const Settings& s = settings();
    if (s.display_window || s.snapshot_dir) {
        char why[128];
        if (!psf_font::load(psf_font::kDefaultPath, &consoleFont, why, sizeof why))
            fail(1, "cannot read the console font %s (from the console-data package): %s",
                 psf_font::kDefaultPath, why);
    }
    if (s.snapshot_dir) prepareFolder(s.snapshot_dir);
    if (s.display_window) chosen = window_backend();
    if (!chosen) chosen = headless_backend();
}

void stop() {
    if (!chosen) return;
    snapshot();
    chosen->stop();
}

const char* backend_name() {
    return chosen ? chosen->name() : "none";
}

const psf_font::Font& font() {
    return consoleFont;
}

void program_starts_waiting() {
    snapshot();
}

bool snapshot() {
    if (!snapshots.folder) return false;
    // Bounded, so that an exit from inside an interrupted snapshot cannot hang on its own lock.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kSnapshotWait_s;
    if (pthread_mutex_timedlock(&snapshots.lock, &deadline) != 0) return false;
    bool written = false;
    if (scanout::current(snapshots.picture)) {
        // A snapshot shows the blinking things in their visible phase, so it does not depend
        // on the moment it was taken.
        monitor_image::render(snapshots.picture, consoleFont, {}, &snapshots.image);
        char path[PATH_MAX];
        std::snprintf(path, sizeof path, "%s/snapshot-%04u.png", snapshots.folder,
                      snapshots.written + 1);
        png_snapshot::Indexed indexed{snapshots.image.width, snapshots.image.height,
                                      snapshots.image.pixels, snapshots.image.palette};
        char why[256];
        written = png_snapshot::write(path, indexed, why, sizeof why);
        if (written)
            ++snapshots.written;
        else
            std::fprintf(stderr, "kivpc: cannot write the snapshot %s: %s\n", path, why);
    }
    pthread_mutex_unlock(&snapshots.lock);
    return written;
}

} // namespace pc::monitor
