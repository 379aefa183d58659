#include "pc/base/clock.h"

#include <time.h>

#include "pc/firmware/bios.h"
#include "pc/dos.h"
#include "pc/base/machine.h"

namespace pc::clock {

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline_ns) {
    timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                      static_cast<long>(deadline_ns % 1'000'000'000)};
    // clock_nanosleep reports its error as the result, not through errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void sleep_ms(unsigned milliseconds) {
    sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(milliseconds) * 1'000'000);
}

} // namespace pc::clock

void delay(unsigned milliseconds) {
    pc::boot();
    pc::clock::sleep_ms(milliseconds);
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
