// The machine's settings, read from the environment when it boots.
#pragma once

#include <cstddef>

namespace pc {

struct Settings {
    std::size_t ram_mb = 32;            // KIVPC_RAM: extended memory
    const char* key_script = nullptr;   // KIVPC_KEYS: when set, the keyboard
    bool display_window = false;        // KIVPC_DISPLAY: window (when a display exists) or none
    const char* snapshot_dir = nullptr; // KIVPC_SNAPSHOT
    unsigned snapshot_every_frames = 0; // KIVPC_SNAPSHOT_EVERY: a snapshot every N frames
    const char* card_name = nullptr;    // KIVPC_CARD: the video card's profile (null: the default)
    const char* sound_file = nullptr;   // KIVPC_SOUND: a WAV file that records the speaker
};

// Reads every setting, ending the program with one line naming a setting that is wrong.
void read_settings(std::size_t max_ram_mb);

// The same from `lookup` (the environment, or a table of a test's) into `out`; false, with the
// one line naming the setting in `why`, when one is wrong.
bool parse_settings(const char* (*lookup)(const char* name), std::size_t max_ram_mb, Settings* out,
                    char* why, std::size_t why_size);
const Settings& settings();

} // namespace pc
