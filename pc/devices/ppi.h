// Port 61h, the PPI's port B: channel 2's gate (bit 0) and the speaker's enable (bit 1), which
// it passes on to the interval timer and the speaker; the refresh toggle (bit 4), which flips at
// each count of the timer's channel 1 (every 15 us as the BIOS sets it, what DOS-era delay loops
// count); channel 2's output (bit 5); and the keyboard acknowledge (bit 7), which the BIOS's
// keyboard handler pulses. The other bits read back as written.
#pragma once

#include <cstdint>

namespace pc::ppi {

enum PortBBits : std::uint8_t {
    kTimer2Gate = 0b0000'0001,
    kSpeakerEnable = 0b0000'0010,
    kRefreshToggle = 0b0001'0000,
    kTimer2Output = 0b0010'0000,
    kKeyboardAcknowledge = 0b1000'0000,
};

// Claims port 61h and listens to channel 2 (needs the interval timer and the speaker).
void init();
void reset(); // port B written 0: gate low, speaker off
void shutdown();

} // namespace pc::ppi
