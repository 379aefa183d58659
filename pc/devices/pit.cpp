#include "pc/devices/pit.h"

#include <atomic>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pic.h"
#include "pc/devices/ports.h"

namespace pc::pit {
namespace {

constexpr int kIrq = 0;
constexpr unsigned kCounter0Port = 0x40;
constexpr unsigned kCommandPort = 0x43;
// The shortest time from one IRQ 0 to the next. A CPU runs a little of the program between two
// interrupts however fast they come; here a tick and its handler take a few microseconds of
// signal delivery, so a count of 1 (1.19 MHz) would otherwise leave the program none. Ticks
// closer than this after the last are merged into the next one, as ticks the PIC could not
// pass on in time.
constexpr std::int64_t kShortestGap_ns = 20'000;

// The command byte: channel in bits 7-6, access in bits 5-4, mode in bits 3-1, BCD in bit 0.
constexpr unsigned kChannelShift = 6;
constexpr unsigned kAccessShift = 4;
enum class Access : std::uint8_t { latch = 0b00, low = 0b01, high = 0b10, lowHigh = 0b11 };

// Channel 0's registers, touched only by the main thread with IRQs masked (a port access).
struct Registers {
    Access access = Access::lowHigh; // the BIOS leaves the counter in low-then-high access
    bool writeHigh = false;          // the next byte written is the high byte
    std::uint8_t lowWritten = 0;
    bool readHigh = false; // the next byte read is the high byte
    bool latched = false;
    std::uint16_t latch = 0;
};
Registers regs;

// The count in force and the tick the alarm waits for. Only the program's thread touches it,
// with IRQs masked: in a port access or in IRQ 0's signal.
struct Count {
    std::int64_t start_ns = 0;
    std::uint32_t divisor = 0; // 0: stopped, waiting for a count
    std::uint64_t tick = 1;    // the next tick, counted from start_ns
};
Count count;
std::atomic<std::uint64_t> raised{0};

std::int64_t deadline() {
    return tick_time_ns(count.start_ns, count.divisor, count.tick);
}

void arm() {
    clock::machine().set_alarm(count.divisor ? deadline() : clock::kNoAlarm);
}

void load(std::uint32_t divisor) {
    count = {clock::machine().now_ns(), divisor, 1};
    arm();
}

// The machine's clock changed: the counter starts its count again on the new time base.
void rearm() {
    load(count.divisor);
}

// Whole input clocks from `start_ns` to `now_ns` (now_ns >= start_ns).
std::uint64_t clocksSince(std::int64_t start_ns, std::int64_t now_ns) {
    std::int64_t elapsed = now_ns - start_ns;
    return static_cast<std::uint64_t>(elapsed / clock::kNsPerSecond) * kInputHz +
           static_cast<std::uint64_t>(elapsed % clock::kNsPerSecond) * kInputHz /
               clock::kNsPerSecond;
}

// IRQ 0's signal, on the program's thread: the alarm (a tick when its deadline has come) or the
// PIC asking again after an EOI (nothing new). Deadlines are absolute, so a late tick makes the
// next one come sooner, and ticks missed altogether (interrupts held off a while) are one
// request, as the PIC latches one.
void latchTick() {
    if (count.divisor == 0 || shutting_down()) return;
    std::int64_t now = clock::machine().now_ns();
    if (now < deadline()) return;
    raised.fetch_add(1, std::memory_order_relaxed);
    pic::raise(kIrq);
    count.tick = next_tick(count.start_ns, count.divisor, now + kShortestGap_ns);
    arm();
}

std::uint16_t currentCount() {
    if (count.divisor == 0) return 0;
    std::int64_t now = clock::machine().now_ns();
    std::uint64_t clocks = now < count.start_ns ? 0 : clocksSince(count.start_ns, now);
    // The counter runs down from the divisor; 65536 reads as 0.
    return static_cast<std::uint16_t>(count.divisor - clocks % count.divisor);
}

void writeCommand(unsigned value) {
    if (value >> kChannelShift != 0) return; // channels 1 and 2 (refresh, speaker) are not wired
    auto access = static_cast<Access>((value >> kAccessShift) & 0b11);
    if (access == Access::latch) {
        if (!regs.latched) {
            regs.latch = currentCount();
            regs.latched = true;
            regs.readHigh = false;
        }
        return;
    }
    // A new mode stops the counter until its count is written. Every mode counts here as the
    // rate generator the system programs (mode 2, and the BIOS's mode 3 ticks at the same rate).
    regs.access = access;
    regs.writeHigh = false;
    regs.readHigh = false;
    regs.latched = false;
    load(0);
}

void loadCount(std::uint32_t value) {
    load(value == 0 ? kBootDivisor : value);
}

void writeCounter(unsigned value) {
    switch (regs.access) {
    case Access::low:
        loadCount(value);
        break;
    case Access::high:
        loadCount(value << 8);
        break;
    default:
        if (!regs.writeHigh) {
            regs.lowWritten = static_cast<std::uint8_t>(value);
            regs.writeHigh = true;
        } else {
            regs.writeHigh = false;
            loadCount(value << 8 | regs.lowWritten);
        }
        break;
    }
}

unsigned readCounter() {
    std::uint16_t count = regs.latched ? regs.latch : currentCount();
    bool high = regs.access == Access::high || (regs.access == Access::lowHigh && regs.readHigh);
    if (regs.access == Access::lowHigh) regs.readHigh = !regs.readHigh;
    // A latched count holds until it has been read whole.
    if (regs.latched && (regs.access != Access::lowHigh || !regs.readHigh)) regs.latched = false;
    return high ? count >> 8 : count & 0xFF;
}

} // namespace

void init() {
    clock::aim_alarm(cpu::irq_signal(kIrq), rearm);
    ports::install(kCommandPort, nullptr, writeCommand);
    ports::install(kCounter0Port, readCounter, writeCounter);
    cpu::set_latch(kIrq, latchTick);
    cpu::IrqGuard guard;
    load(kBootDivisor);
}

std::uint32_t divisor() {
    return count.divisor;
}

std::uint64_t requests() {
    return raised.load(std::memory_order_relaxed);
}

std::int64_t tick_time_ns(std::int64_t start_ns, std::uint32_t divisor, std::uint64_t n) {
    std::uint64_t clocks = n * divisor;
    std::uint64_t seconds = clocks / kInputHz;
    std::uint64_t rest = clocks % kInputHz;
    return start_ns + static_cast<std::int64_t>(seconds) * clock::kNsPerSecond +
           static_cast<std::int64_t>(rest * clock::kNsPerSecond / kInputHz);
}

std::uint64_t next_tick(std::int64_t start_ns, std::uint32_t divisor, std::int64_t now_ns) {
    if (now_ns < start_ns) return 1;
    std::uint64_t n = clocksSince(start_ns, now_ns) / divisor + 1;
    // The two conversions round apart by a nanosecond at most: settle on the exact tick.
    while (tick_time_ns(start_ns, divisor, n) <= now_ns)
        ++n;
    while (n > 1 && tick_time_ns(start_ns, divisor, n - 1) > now_ns)
        --n;
    return n;
}

} // namespace pc::pit
