#include "pc/base/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/base/ending.h"

namespace pc {
namespace {

Settings current;

constexpr unsigned long kMaxSnapshotFrames = 1'000'000;

// A setting's value as a message shows it: control bytes (a line break among them) as \xHH,
// so that the message stays one line whatever the value holds.
class Shown {
public:
    explicit Shown(const char* value) {
        std::size_t n = 0;
        for (const char* c = value; *c && n + 5 < sizeof text_; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            if (byte < 0x20 || byte == 0x7F)
                n += std::snprintf(text_ + n, sizeof text_ - n, "\\x%02X", byte);
            else
                text_[n++] = *c;
        }
        text_[n] = '\0';
    }
    const char* text() const { return text_; }

private:
    char text_[160];
};

struct Complaint {
    char* text;
    std::size_t size;
};

// A number as every setting takes one: digits only (no sign, no space around them), from 1 to
// `most`.
bool wholeNumber(const char* text, unsigned long most, unsigned long* value) {
    *value = 0;
    if (!*text) return false;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        *value = *value * 10 + static_cast<unsigned long>(*c - '0');
        if (*value > most) return false;
    }
    return *value >= 1;
}

bool ramSetting(const char* text, std::size_t max_ram_mb, std::size_t* mb, Complaint& why) {
    if (!text) return true;
    unsigned long value = 0;
    if (!wholeNumber(text, max_ram_mb, &value)) {
        std::snprintf(why.text, why.size,
                      "KIVPC_RAM must be a whole number of megabytes from 1 to %zu, not '%s'",
                      max_ram_mb, Shown(text).text());
        return false;
    }
    *mb = value;
    return true;
}

bool displaySetting(const char* text, bool displayExists, bool* window, Complaint& why) {
    if (!text) {
        *window = displayExists;
        return true;
    }
    if (std::strcmp(text, "window") == 0 || std::strcmp(text, "none") == 0) {
        *window = text[0] == 'w';
        return true;
    }
    std::snprintf(why.text, why.size, "KIVPC_DISPLAY must be 'window' or 'none', not '%s'",
                  Shown(text).text());
    return false;
}

bool snapshotEverySetting(const char* text, unsigned* frames, Complaint& why) {
    if (!text) return true;
    unsigned long value = 0;
    if (!wholeNumber(text, kMaxSnapshotFrames, &value)) {
        std::snprintf(
            why.text, why.size,
            "KIVPC_SNAPSHOT_EVERY must be a whole number of frames from 1 to %lu, not '%s'",
            kMaxSnapshotFrames, Shown(text).text());
        return false;
    }
    *frames = static_cast<unsigned>(value);
    return true;
}

const char* fromEnvironment(const char* name) {
    return std::getenv(name);
}

} // namespace

bool parse_settings(const char* (*lookup)(const char* name), std::size_t max_ram_mb, Settings* out,
                    char* why, std::size_t why_size) {
    auto given = [lookup](const char* name) -> const char* {
        const char* text = lookup(name);
        return text && *text ? text : nullptr;
    };
    Settings s;
    Complaint complaint{why, why_size};
    if (!ramSetting(given("KIVPC_RAM"), max_ram_mb, &s.ram_mb, complaint) ||
        !displaySetting(given("KIVPC_DISPLAY"), given("DISPLAY") != nullptr, &s.display_window,
                        complaint) ||
        !snapshotEverySetting(given("KIVPC_SNAPSHOT_EVERY"), &s.snapshot_every_frames, complaint))
        return false;
    s.key_script = given("KIVPC_KEYS");
    s.snapshot_dir = given("KIVPC_SNAPSHOT");
    s.card_name = given("KIVPC_CARD");
    s.sound_file = given("KIVPC_SOUND");
    *out = s;
    return true;
}

void read_settings(std::size_t max_ram_mb) {
    char why[256];
    if (!parse_settings(fromEnvironment, max_ram_mb, &current, why, sizeof why)) fail(1, "%s", why);
}

const Settings& settings() {
    return current;
}

} // namespace pc
