// The BIOS: its timer interrupt (vector 8) counts the time of day, its keyboard interrupt
// (vector 9) turns scan codes into the keyboard buffer that kbhit and getch read; the tick count
// and the shift state live in its data area.
#pragma once

#include <cstdint>

namespace pc::bios {

// Sets the vectors and starts the time of day from the host's local time.
void init();

// Timer ticks in a day (1193181 / 65536 a second), after which the count starts again at 0.
constexpr std::uint32_t kTicksPerDay = 1573040;

// The BIOS timer-interrupt handler, as vector 8 holds it at start-up.
void timer_interrupt();

// The tick count since midnight, which DOS turns into its time of day (main thread).
std::uint32_t ticks_since_midnight();
// Sets it, as the BIOS's set-clock service does (main thread).
void set_ticks_since_midnight(std::uint32_t ticks);
// Sets it from the local time of the machine's clock, as at start-up (main thread).
void load_time_of_day();

// The BIOS keyboard-interrupt handler, as vector 9 holds it at start-up.
void keyboard_interrupt();

// Number of keys in the keyboard buffer.
int keys_waiting();

} // namespace pc::bios

namespace pc::bios {
int read_key();   // getch
bool key_ready(); // kbhit
} // namespace pc::bios
