// The PC speaker's input: the AND of port 61h's speaker enable (bit 1) and the output of the
// interval timer's channel 2. It is told each change at the machine time it happens, keeps the
// input in force, and keeps the latest changes, time-stamped, for whoever plays or records them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::speaker {

// What channel 2 feeds the speaker: a square wave of `divisor` input clocks (mode 3 with its
// gate high), or a steady `level` (anything else: a stopped or one-shot counter, or the one-clock
// pulses of mode 2, too short to move the cone).
enum class Wave : std::uint8_t { level, square };

struct Input {
    bool enabled = false; // port 61h bit 1
    Wave wave = Wave::level;
    bool level = true;         // with Wave::level
    std::uint32_t divisor = 0; // with Wave::square, in input clocks of 1193181 Hz
};

bool operator==(const Input& a, const Input& b);

// Whether the cone moves at all: enabled, and a square wave or a high level.
bool sounding(const Input& input);
// The tone's frequency in Hz (0 while it is not a square wave).
double frequency_hz(const Input& input);

struct Change {
    std::uint64_t sequence = 0; // 1 for the first change since boot, then one more each
    std::int64_t at_ns = 0;     // machine time
    Input input;
};

void init();
void reset(); // silent again; the changes are forgotten
void shutdown();

// A device tells the speaker its new input at the machine time of the change (IRQs masked). An
// input that equals the one in force is no change.
void set_input(std::int64_t at_ns, const Input& input);
Input input();

// The latest kKeptChanges changes are kept. Copies into `out` those with a sequence after
// `after` (0: from the oldest kept), oldest first, and returns how many; changes that were
// dropped before they were read are counted in `*lost` (may be null).
constexpr std::size_t kKeptChanges = 1024;
std::size_t changes_since(std::uint64_t after, Change* out, std::size_t capacity,
                          std::uint64_t* lost);
std::uint64_t last_sequence(); // 0 before the first change

// Run with each change, on the program's thread with IRQs masked (one listener; null: none).
void set_listener(void (*listener)(const Change& change));

} // namespace pc::speaker
