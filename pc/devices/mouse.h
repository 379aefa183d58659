// The pointing device: the host's mouse (the monitor's window, a key script) sends where the
// pointer is and which buttons are down; the reports wait here in order and raise IRQ 4, as a
// serial mouse on the first serial port does, for the mouse driver to take them. Like a real
// mouse it reports nothing until a driver switches its reporting on.
#pragma once

#include <cstdint>

namespace pc::mouse {

constexpr int kIrq = 4;

// Button bits, as the mouse driver reports them.
enum Button : std::uint8_t {
    kLeft = 0b001,
    kRight = 0b010,
    kMiddle = 0b100,
};

// Where the host's pointer is, in pixels of the picture the card shows (text modes: cells of
// 8 x 16 pixels), and the buttons held.
struct Report {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t buttons = 0;
};

constexpr unsigned kQueueSize = 128;

void init();     // takes its IRQ line (needs the CPU and the PIC)
void reset();    // reports dropped, reporting off, the pointer at 0,0 with no button down
void shutdown(); // the line given back

// From the program's thread, signal handlers included: a new report. It is dropped while
// reporting is off (false). When the queue is full a move updates the newest report waiting,
// and a button change (false) is queued as the host's latest state once there is room again.
bool send(const Report& report);
// The last report sent (whether reporting was on or not).
Report last_sent();

// The driver's side (the program's thread, IRQs masked): the oldest report not yet taken.
bool take(Report* report);
bool waiting();

// The driver switches reporting on at its reset and off when it goes.
void set_reporting(bool on);
bool reporting();
// `wake` (the key script's host, which keeps its mouse and keys in order) is told each time
// reporting comes on and each time the driver has taken the last report waiting.
void set_wake_hook(void (*wake)());

} // namespace pc::mouse
