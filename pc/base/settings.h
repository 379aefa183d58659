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
};

// Reads every setting, ending the program with one line naming a setting that is wrong.
void read_settings(std::size_t max_ram_mb);
const Settings& settings();

} // namespace pc
