// DOS's delay and time of day.
#include "pc/firmware/dostime.h"

#include "pc/base/clock.h"
#include "pc/firmware/bios.h"

namespace pc::dostime {

void delay_ms(unsigned milliseconds) {
    clock::Source& clock = clock::machine();
    clock.sleep_until_ns(clock.now_ns() + std::int64_t{milliseconds} * clock::kNsPerMs);
}

// DOS keeps no clock of its own: it reads the BIOS's tick count, so its time of day moves in
// steps of a tick and stands still while nobody passes the timer interrupt on to the BIOS.
void get_time(dostime_t* time) {
    constexpr std::uint64_t kHundredthsPerDay = 24 * 60 * 60 * 100;
    std::uint64_t hundredths =
        std::uint64_t{bios::ticks_since_midnight()} * kHundredthsPerDay / bios::kTicksPerDay;
    time->hsecond = static_cast<unsigned char>(hundredths % 100);
    hundredths /= 100;
    time->second = static_cast<unsigned char>(hundredths % 60);
    hundredths /= 60;
    time->minute = static_cast<unsigned char>(hundredths % 60);
    time->hour = static_cast<unsigned char>(hundredths / 60);
}

} // namespace pc::dostime
