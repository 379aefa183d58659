// Every I/O port the machine decodes, by the device that answers it; no device spells a port
// number of its own.
#pragma once

namespace pc::port {

// The 8259 interrupt controller.
constexpr unsigned kPicCommand = 0x20;
constexpr unsigned kPicMask = 0x21;

// The 8253 interval timer: a counter port per channel, then the command port.
constexpr unsigned kPitCounter0 = 0x40;
constexpr unsigned kPitCounter1 = 0x41;
constexpr unsigned kPitCounter2 = 0x42;
constexpr unsigned kPitCommand = 0x43;

// The keyboard controller, and between its two ports the PPI's port B.
constexpr unsigned kKeyboardData = 0x60;
constexpr unsigned kPortB = 0x61;
constexpr unsigned kKeyboardStatus = 0x64;

// The VGA side of the SVGA card.
constexpr unsigned kDacReadIndex = 0x3C7; // write: read index; read: the DAC's state
constexpr unsigned kDacWriteIndex = 0x3C8;
constexpr unsigned kDacData = 0x3C9;
constexpr unsigned kCrtcIndex = 0x3D4;
constexpr unsigned kCrtcData = 0x3D5;
constexpr unsigned kInputStatus1 = 0x3DA;

} // namespace pc::port
