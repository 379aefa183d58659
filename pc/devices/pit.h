// The 8253 interval timer's three channels, each with its counter port (40h to 42h) and the
// command port 43h: counter latch, read-back, binary and BCD counts, modes 0 to 5. Channel 0
// raises IRQ 0 on each rising edge of its output, 1193181 / divisor times a second in the rate
// and square-wave modes; channel 1 paces the memory refresh that port 61h shows; channel 2,
// gated through port 61h, drives the speaker. The gates of channels 0 and 1 are tied high.
//
// Each channel counts on the machine's clock from the time its count was loaded (or its gate
// triggered it): its count and output are worked out from the time when read, and only the edges
// someone waits for are deadlines on the clock's event queue.
//
// As on the part: in mode 0 the first byte of a two-byte count stops the count and sets the
// output low until the second byte comes; a counter latch leaves the byte pointer as it stands.
#pragma once

#include <cstdint>

namespace pc::pit {

constexpr std::uint32_t kInputHz = 1193181;
constexpr std::uint32_t kBootDivisor = 65536; // a count of 0: the BIOS's 18.2 Hz
constexpr std::uint32_t kRefreshDivisor = 18; // channel 1 as the BIOS sets it: 15 us

constexpr int kChannels = 3;
constexpr int kSpeakerChannel = 2;

enum class Mode : std::uint8_t {
    interruptOnTerminalCount = 0,
    oneShot = 1, // retriggered by the gate
    rateGenerator = 2,
    squareWave = 3,
    softwareStrobe = 4,
    hardwareStrobe = 5,
};

// Claims the ports and starts the channels as the BIOS leaves them: channel 0 in mode 3 with
// the boot divisor, channel 1 in mode 2 with the refresh divisor, channel 2 stopped (needs the
// CPU and the PIC). reset() puts them back so; shutdown() gives up the ports and the events.
void init();
void reset();
void shutdown();

// The divisor in force on channel 0 (1 to 65536); 0 while the counter waits for a new count.
std::uint32_t divisor();

// IRQ 0 requests the timer has raised since boot (any thread may read it); several ticks the
// program did not take in time count as one, as they do at the PIC.
std::uint64_t requests();

// A channel as it stands: its mode, its divisor (0 while it waits for a count), its gate, its
// output now on the machine's clock, and the whole counts it has run through since it started.
struct ChannelState {
    Mode mode;
    std::uint32_t divisor;
    bool gate;
    bool output;
    std::uint64_t cycles;
};
ChannelState channel(int number);

// Channel 2's gate, from port 61h. A rising edge starts or restarts the count in modes 1, 2, 3
// and 5; a low gate holds the count in modes 0, 2, 3 and 4 (and the output high in 2 and 3).
void set_gate(int number, bool high);

// Told, at the machine time of the change, each time a channel's output changes its course: a
// new mode or count, a gate edge, or (in modes 0 and 1) the edge at the end of its count.
void set_output_listener(int number, void (*listener)(std::int64_t at_ns));

// The counter's schedule, for a count loaded at `start_ns` (machine time): the time of its tick
// `n` (n >= 1), and the first tick that falls after `now_ns`.
std::int64_t tick_time_ns(std::int64_t start_ns, std::uint32_t divisor, std::uint64_t n);
std::uint64_t next_tick(std::int64_t start_ns, std::uint32_t divisor, std::int64_t now_ns);

} // namespace pc::pit
