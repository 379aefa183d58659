// DOS's delay and time of day.
#include <cstdint>

#include "pc/base/boot.h"
#include "pc/base/clock.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"

void delay(unsigned milliseconds) {
    pc::boot();
    pc::clock::Source& clock = pc::clock::machine();
    clock.sleep_until_ns(clock.now_ns() + std::int64_t{milliseconds} * pc::clock::kNsPerMs);
}

// DOS keeps no clock of its own: it reads the BIOS's tick count, so its time of day moves in
// steps of a tick and stands still while nobody passes the timer interrupt on to the BIOS.
void _dos_gettime(dostime_t* time) {
    pc::boot();
    constexpr std::uint64_t kHundredthsPerDay = 24 * 60 * 60 * 100;
    std::uint64_t hundredths = std::uint64_t{pc::bios::ticks_since_midnight()} * kHundredthsPerDay /
                               pc::bios::kTicksPerDay;
    time->hsecond = static_cast<unsigned char>(hundredths % 100);
    hundredths /= 100;
    time->second = static_cast<unsigned char>(hundredths % 60);
    hundredths /= 60;
    time->minute = static_cast<unsigned char>(hundredths % 60);
    time->hour = static_cast<unsigned char>(hundredths / 60);
}
