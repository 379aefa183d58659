// The video BIOS on interrupt 10h: the VESA BIOS Extension (4F00h-4F07h) answered from the
// card's profile, and the few VGA functions around it (set mode, cursor, DAC). It keeps a record
// of every call, registers in and out, so tests can check a program's exact register traffic.
#pragma once

#include <cstddef>

#include "pc/firmware/dpmi.h"

namespace pc::vesa_bios {

// Builds the BIOS ROM at C000:0000 from the card's profile and takes interrupt 10h.
void init();

struct Call {
    dpmi::RealModeCall in, out;
    bool from_protected_mode; // int386 on 10h; false: through DPMI 0300h
};

constexpr std::size_t kRecordedCalls = 4096; // the oldest calls make room for new ones

std::size_t calls_made(); // since start-up or the last forget_calls
// Call number `index` (from 0), or null once it has made room for newer ones.
const Call* call(std::size_t index);
void forget_calls();

} // namespace pc::vesa_bios
