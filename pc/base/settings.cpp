#include "pc/base/settings.h"

#include <cstdlib>
#include <cstring>

#include "pc/base/ending.h"

namespace pc {
namespace {

Settings current;

const char* nonEmpty(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? text : nullptr;
}

std::size_t ramSetting(std::size_t max_ram_mb) {
    const char* text = nonEmpty("KIVPC_RAM");
    if (!text) return current.ram_mb;
    char* end = nullptr;
    unsigned long mb = std::strtoul(text, &end, 10);
    if (*end || mb < 1 || mb > max_ram_mb)
        fail(1, "KIVPC_RAM must be a whole number of megabytes from 1 to %zu, not '%s'", max_ram_mb,
             text);
    return mb;
}

bool displaySetting() {
    const char* text = nonEmpty("KIVPC_DISPLAY");
    if (!text) return nonEmpty("DISPLAY") != nullptr;
    if (std::strcmp(text, "window") == 0) return true;
    if (std::strcmp(text, "none") == 0) return false;
    fail(1, "KIVPC_DISPLAY must be 'window' or 'none', not '%s'", text);
}

constexpr unsigned long kMaxSnapshotFrames = 1'000'000;

unsigned snapshotEverySetting() {
    const char* text = nonEmpty("KIVPC_SNAPSHOT_EVERY");
    if (!text) return 0;
    char* end = nullptr;
    unsigned long frames = std::strtoul(text, &end, 10);
    if (*end || *text == '-' || frames < 1 || frames > kMaxSnapshotFrames)
        fail(1, "KIVPC_SNAPSHOT_EVERY must be a whole number of frames from 1 to %lu, not '%s'",
             kMaxSnapshotFrames, text);
    return static_cast<unsigned>(frames);
}

} // namespace

void read_settings(std::size_t max_ram_mb) {
    current.ram_mb = ramSetting(max_ram_mb);
    current.key_script = nonEmpty("KIVPC_KEYS");
    current.display_window = displaySetting();
    current.snapshot_dir = nonEmpty("KIVPC_SNAPSHOT");
    current.snapshot_every_frames = snapshotEverySetting();
    current.card_name = nonEmpty("KIVPC_CARD");
}

const Settings& settings() {
    return current;
}

} // namespace pc
