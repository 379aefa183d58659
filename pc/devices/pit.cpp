#include "pc/devices/pit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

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

// The count in force as the timer thread sees it: a sequence number, odd while it changes.
struct Program {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::int64_t> start_ns{0};
    std::atomic<std::uint32_t> divisor{0};
};
Program program;
int wakeFd = -1;                      // tells the timer thread that the count changed
std::atomic<bool> tickPending{false}; // a tick the main thread has not latched yet
std::atomic<std::uint64_t> raised{0};

void publish(std::uint32_t divisor) {
    program.sequence.fetch_add(1);
    program.start_ns.store(clock::monotonic_ns());
    program.divisor.store(divisor);
    program.sequence.fetch_add(1);
    std::uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, and then it is readable anyway.
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
}

// Whole input clocks from `start_ns` to `now_ns` (now_ns >= start_ns).
std::uint64_t clocksSince(std::int64_t start_ns, std::int64_t now_ns) {
    std::int64_t elapsed = now_ns - start_ns;
    return static_cast<std::uint64_t>(elapsed / kNsPerSecond) * kInputHz +
           static_cast<std::uint64_t>(elapsed % kNsPerSecond) * kInputHz / kNsPerSecond;
}

struct Snapshot {
    std::uint32_t sequence;
    std::int64_t start_ns;
    std::uint32_t divisor;
};

Snapshot current() {
    for (;;) {
        Snapshot s{program.sequence.load(), program.start_ns.load(), program.divisor.load()};
        if (!(s.sequence & 1) && program.sequence.load() == s.sequence) return s;
    }
}

// Waits for the deadline or a new count, whichever comes first; true at the deadline.
bool waitUntil(const std::int64_t* deadline_ns) {
    pollfd fd{wakeFd, POLLIN, 0};
    timespec timeout{};
    if (deadline_ns) {
        std::int64_t left = *deadline_ns - clock::monotonic_ns();
        if (left <= 0) return true;
        timeout = {static_cast<time_t>(left / kNsPerSecond),
                   static_cast<long>(left % kNsPerSecond)};
    }
    int ready = ppoll(&fd, 1, deadline_ns ? &timeout : nullptr, nullptr);
    if (ready > 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
        return false;
    }
    return ready == 0;
}

// The counter's output: deadlines are absolute, so a late tick makes the next one come sooner,
// and ticks missed altogether (a thread that ran late) are one request, as the PIC latches one.
void* count(void*) {
    prctl(PR_SET_TIMERSLACK, 1UL); // the default slack of 50 us is visible as jitter
    std::uint32_t sequence = ~0u;
    Snapshot counting{};
    std::uint64_t tick = 1;
    while (!shutting_down()) {
        Snapshot s = current();
        if (s.sequence != sequence) {
            sequence = s.sequence;
            counting = s;
            tick = 1;
        }
        if (counting.divisor == 0) {
            waitUntil(nullptr);
            continue;
        }
        std::int64_t deadline = tick_time_ns(counting.start_ns, counting.divisor, tick);
        if (!waitUntil(&deadline) || current().sequence != sequence || shutting_down()) continue;
        tickPending.store(true);
        raised.fetch_add(1);
        cpu::doorbell(kIrq);
        tick = next_tick(counting.start_ns, counting.divisor, clock::monotonic_ns());
    }
    return nullptr;
}

// On the main thread when IRQ 0's signal arrives; a signal without a new tick (the PIC asking
// again after an EOI) raises nothing.
void latchTick() {
    if (tickPending.exchange(false)) pic::raise(kIrq);
}

std::uint16_t currentCount() {
    Snapshot s = current();
    if (s.divisor == 0) return 0;
    std::uint64_t clocks = clocksSince(s.start_ns, clock::monotonic_ns());
    // The counter runs down from the divisor; 65536 reads as 0.
    return static_cast<std::uint16_t>(s.divisor - clocks % s.divisor);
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
    publish(0);
}

void loadCount(std::uint32_t count) {
    publish(count == 0 ? kBootDivisor : count);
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
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) fail(1, "cannot make the timer's event: %s", std::strerror(errno));
    ports::install(kCommandPort, nullptr, writeCommand);
    ports::install(kCounter0Port, readCounter, writeCounter);
    cpu::set_latch(kIrq, latchTick);
    publish(kBootDivisor);
    start_thread(count, nullptr);
}

std::uint32_t divisor() {
    return current().divisor;
}

std::uint64_t requests() {
    return raised.load();
}

std::int64_t tick_time_ns(std::int64_t start_ns, std::uint32_t divisor, std::uint64_t n) {
    std::uint64_t clocks = n * divisor;
    std::uint64_t seconds = clocks / kInputHz;
    std::uint64_t rest = clocks % kInputHz;
    return start_ns + static_cast<std::int64_t>(seconds) * kNsPerSecond +
           static_cast<std::int64_t>(rest * kNsPerSecond / kInputHz);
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
