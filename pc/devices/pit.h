// The 8253 interval timer, channel 0: the command port 43h, the counter port 40h, and the
// machine clock's alarm (a kernel timer aimed at the program's thread), which raises IRQ 0 each
// time the counter runs out, 1193181 / divisor times a second.
#pragma once

#include <cstdint>

namespace pc::pit {

constexpr std::uint32_t kInputHz = 1193181;
constexpr std::uint32_t kBootDivisor = 65536; // a count of 0: the BIOS's 18.2 Hz

// Installs the ports and starts counting with the boot divisor (needs the CPU and the PIC).
void init();

// The divisor in force on channel 0 (1 to 65536); 0 while the counter waits for a new count.
std::uint32_t divisor();

// IRQ 0 requests the timer has raised since boot (any thread may read it); several ticks the
// program did not take in time count as one, as they do at the PIC.
std::uint64_t requests();

// The counter's schedule, for a count loaded at `start_ns` (host monotonic time): the host time
// of its tick `n` (n >= 1), and the first tick that falls after `now_ns`.
std::int64_t tick_time_ns(std::int64_t start_ns, std::uint32_t divisor, std::uint64_t n);
std::uint64_t next_tick(std::int64_t start_ns, std::uint32_t divisor, std::int64_t now_ns);

} // namespace pc::pit
