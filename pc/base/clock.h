// Host time for the machine: monotonic nanoseconds and exact sleeps; DOS's delay and its time
// of day.
#pragma once

#include <cerrno>
#include <cstdint>

namespace pc::clock {

std::int64_t monotonic_ns();

// Sleeps until the monotonic deadline; interrupts (signals) do not cut the sleep short.
void sleep_until_ns(std::int64_t deadline_ns);
void sleep_ms(unsigned milliseconds);

} // namespace pc::clock

namespace pc {

// Interrupts arrive as signals, so every system call that a signal can break off goes through
// this: it repeats the call while it fails with EINTR.
template <class Call> auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

} // namespace pc
