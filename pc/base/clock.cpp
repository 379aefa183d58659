#include "pc/base/clock.h"

#include <time.h>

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
