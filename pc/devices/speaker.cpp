#include "pc/devices/speaker.h"

#include "pc/devices/cpu.h"
#include "pc/devices/pit.h"

namespace pc::speaker {
namespace {

// A ring of the latest changes; the program's thread writes it with IRQs masked.
struct History {
    Change ring[kKeptChanges] = {};
    std::uint64_t last = 0; // the sequence of the newest change
};
History history;
Input current;
void (*changeListener)(const Change&) = nullptr;

} // namespace

bool operator==(const Input& a, const Input& b) {
    if (a.enabled != b.enabled || a.wave != b.wave) return false;
    return a.wave == Wave::square ? a.divisor == b.divisor : a.level == b.level;
}

bool sounding(const Input& input) {
    return input.enabled && (input.wave == Wave::square || input.level);
}

double frequency_hz(const Input& input) {
    if (input.wave != Wave::square || input.divisor == 0) return 0;
    return static_cast<double>(pit::kInputHz) / input.divisor;
}

void init() {
    reset();
}

void reset() {
    cpu::IrqGuard guard;
    history.last = 0; // what the ring holds is read only up to the newest change
    current = {};
}

void shutdown() {
    cpu::IrqGuard guard;
    changeListener = nullptr;
    history.last = 0; // what the ring holds is read only up to the newest change
    current = {};
}

void set_input(std::int64_t at_ns, const Input& input) {
    cpu::IrqGuard guard;
    if (input == current) return;
    current = input;
    Change& change = history.ring[history.last % kKeptChanges];
    change = {++history.last, at_ns, input};
    if (changeListener) changeListener(change);
}

Input input() {
    cpu::IrqGuard guard;
    return current;
}

std::size_t changes_since(std::uint64_t after, Change* out, std::size_t capacity,
                          std::uint64_t* lost) {
    cpu::IrqGuard guard;
    std::uint64_t oldest = history.last >= kKeptChanges ? history.last - kKeptChanges + 1 : 1;
    std::uint64_t first = after + 1;
    if (lost) *lost = first < oldest ? oldest - first : 0;
    if (first < oldest) first = oldest;
    std::size_t count = 0;
    for (std::uint64_t s = first; s <= history.last && count < capacity; ++s)
        out[count++] = history.ring[(s - 1) % kKeptChanges];
    return count;
}

std::uint64_t last_sequence() {
    cpu::IrqGuard guard;
    return history.last;
}

void set_listener(void (*listener)(const Change& change)) {
    cpu::IrqGuard guard;
    changeListener = listener;
}

} // namespace pc::speaker
