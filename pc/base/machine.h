// The machine as a whole: boots on first use, reads its settings, ends the program on a fault.
#pragma once

#include <cstddef>

namespace pc::card_profiles {
struct Profile;
}

namespace pc {

struct Settings {
    std::size_t ram_mb = 32;            // KIVPC_RAM: extended memory
    const char* key_script = nullptr;   // KIVPC_KEYS: when set, the keyboard
    bool display_window = false;        // KIVPC_DISPLAY: window (when a display exists) or none
    const char* snapshot_dir = nullptr; // KIVPC_SNAPSHOT
    const card_profiles::Profile* card = nullptr; // KIVPC_CARD: the video card's profile
};

// Brings the machine up once; every entry point of the run-time surface calls it first.
void boot();
const Settings& settings();

// Prints "kivpc: <message>" as one line on standard error and ends the program with `status`.
[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True once the program has begun to end: host threads stop sending.
bool shutting_down();

// Starts a host helper thread with every signal blocked, so that interrupts and the terminal's
// signals reach only the program's own thread. Ends the program if the thread cannot start.
void start_thread(void* (*body)(void*), void* argument);

// Exit status of a program that waits for a key that can never come.
constexpr int kExitNoMoreKeys = 3;

} // namespace pc
