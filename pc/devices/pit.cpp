#include "pc/devices/pit.h"

#include <atomic>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pic.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ports.h"

namespace pc::pit {
namespace {

constexpr int kIrq = 0;
// The shortest time from one IRQ 0 to the next. A CPU runs a little of the program between two
// interrupts however fast they come; here a tick and its handler take a few microseconds of
// signal delivery, so a count of 1 (1.19 MHz) would otherwise leave the program none. Ticks
// closer than this after the last are merged into the next one, as ticks the PIC could not
// pass on in time.
constexpr std::int64_t kShortestGap_ns = 20'000;

// The command byte: channel in bits 7-6, access in bits 5-4, mode in bits 3-1, BCD in bit 0.
constexpr unsigned kChannelShift = 6;
constexpr unsigned kAccessShift = 4;
constexpr unsigned kModeShift = 1;
constexpr unsigned kBcdBit = 0b0000'0001;
constexpr unsigned kReadBackChannel = 0b11; // channel 3: the read-back command
// The read-back command: a clear bit 5 latches the counts, a clear bit 4 the status, of the
// channels whose bits are set among bits 1 (channel 0) to 3 (channel 2).
constexpr unsigned kReadBackNoCount = 0b0010'0000;
constexpr unsigned kReadBackNoStatus = 0b0001'0000;
constexpr unsigned kReadBackFirstChannelBit = 0b0000'0010;
// The status byte: the output in bit 7, null count (no count loaded yet) in bit 6, then the
// channel's command bits as they were written.
constexpr std::uint8_t kStatusOutput = 0b1000'0000;
constexpr std::uint8_t kStatusNullCount = 0b0100'0000;

enum class Access : std::uint8_t { latch = 0b00, low = 0b01, high = 0b10, lowHigh = 0b11 };

const unsigned kCounterPorts[kChannels] = {port::kPitCounter0, port::kPitCounter1,
                                           port::kPitCounter2};

// A channel's registers and its count. Only the program's thread touches them, with IRQs masked:
// in a port access, a clock event, or the gate's change from port 61h.
struct Channel {
    Access access = Access::lowHigh;
    Mode mode = Mode::squareWave;
    bool bcd = false;
    bool writeHigh = false; // the next byte written is the high byte
    std::uint8_t lowWritten = 0;
    bool readHigh = false; // the next byte read is the high byte
    bool countLatched = false;
    std::uint16_t latch = 0;
    bool statusLatched = false;
    std::uint8_t status = 0;

    std::uint32_t divisor = 0; // 0: waiting for a count
    bool gate = true;
    bool triggered = false;     // the count has started (at its load, or by the gate in modes 1, 5)
    bool running = false;       // counting now: started and not held by a low gate
    std::int64_t origin_ns = 0; // when the present stretch of counting began
    std::uint64_t clocksBefore = 0; // counted before it (the gate held the count meanwhile)

    void (*listener)(std::int64_t at_ns) = nullptr;
    clock::EventId edgeEvent = clock::kNoEvent; // the end of a count in modes 0 and 1
    std::int64_t edge_ns = 0;
};
Channel channels[kChannels];

// Channel 0's ticks, counted from the origin of its count, and the clock event of the next.
struct Ticks {
    clock::EventId event = clock::kNoEvent;
    std::uint64_t next = 1;
};
Ticks ticks;
std::atomic<std::uint64_t> raised{0};

bool periodic(Mode mode) {
    return mode == Mode::rateGenerator || mode == Mode::squareWave;
}
bool gateTriggered(Mode mode) {
    return mode == Mode::oneShot || mode == Mode::hardwareStrobe;
}
bool strobe(Mode mode) {
    return mode == Mode::softwareStrobe || mode == Mode::hardwareStrobe;
}

std::int64_t now() {
    return clock::machine().now_ns();
}

// Whole input clocks from `start_ns` to `now_ns`: the clocks k whose time, as tick_time_ns
// rounds it down to the nanosecond, has come. So at the deadline of an edge the edge has come.
std::uint64_t clocksSince(std::int64_t start_ns, std::int64_t now_ns) {
    if (now_ns < start_ns) return 0;
    auto elapsed = static_cast<unsigned __int128>(now_ns - start_ns);
    return static_cast<std::uint64_t>(((elapsed + 1) * kInputHz - 1) / clock::kNsPerSecond);
}

std::uint64_t elapsedClocks(const Channel& ch, std::int64_t at_ns) {
    return ch.clocksBefore + (ch.running ? clocksSince(ch.origin_ns, at_ns) : 0);
}

// In mode 0 the first byte of a two-byte count stops the count and sets the output low until
// the second byte comes; the other modes count on meanwhile.
bool waitsForSecondByte(const Channel& ch) {
    return ch.mode == Mode::interruptOnTerminalCount && ch.writeHigh;
}

bool outputAt(const Channel& ch, std::int64_t at_ns) {
    if (waitsForSecondByte(ch)) return false;
    std::uint32_t n = ch.divisor;
    // A new command sets the output low in mode 0 and high in the others until a count comes.
    if (n == 0) return ch.mode != Mode::interruptOnTerminalCount;
    if (gateTriggered(ch.mode) && !ch.triggered) return true;
    std::uint64_t c = elapsedClocks(ch, at_ns);
    switch (ch.mode) {
    case Mode::interruptOnTerminalCount:
    case Mode::oneShot:
        return c >= n;
    case Mode::rateGenerator: // low for the one clock at a count of 1
        return !ch.running || n < 2 || c % n != n - 1;
    case Mode::squareWave: // high for the first half (the longer one of an odd count)
        return !ch.running || c % n < (n + 1) / 2;
    case Mode::softwareStrobe:
    case Mode::hardwareStrobe: // low for the one clock at the end of the count
        return c != n;
    }
    return true;
}

std::uint16_t toBcd(std::uint32_t value) {
    value %= 10000;
    return static_cast<std::uint16_t>(value / 1000 << 12 | value / 100 % 10 << 8 |
                                      value / 10 % 10 << 4 | value % 10);
}

std::uint32_t fromBcd(std::uint32_t bcd) {
    return (bcd >> 12 & 0xF) * 1000 + (bcd >> 8 & 0xF) * 100 + (bcd >> 4 & 0xF) * 10 + (bcd & 0xF);
}

std::uint16_t countAt(const Channel& ch, std::int64_t at_ns) {
    std::uint32_t n = ch.divisor;
    if (n == 0) return 0;
    std::uint64_t c = elapsedClocks(ch, at_ns);
    std::uint32_t value = n;
    if (ch.mode == Mode::rateGenerator) {
        value = n - static_cast<std::uint32_t>(c % n);
    } else if (ch.mode == Mode::squareWave) {
        // Each half counts down from the divisor by two.
        std::uint32_t position = static_cast<std::uint32_t>(c % n);
        std::uint32_t high = (n + 1) / 2;
        value = n - 2 * (position < high ? position : position - high);
    } else if (!gateTriggered(ch.mode) || ch.triggered) {
        value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) - c); // wraps past 0
    }
    return ch.bcd ? toBcd(value) : static_cast<std::uint16_t>(value);
}

// ---- Channel 0's ticks ----

// The machine time of channel 0's next rising edge, or kNoAlarm when none comes.
std::int64_t nextTickTime() {
    const Channel& ch = channels[0];
    if (ch.divisor == 0 || !ch.running) return clock::kNoAlarm;
    if (periodic(ch.mode)) return tick_time_ns(ch.origin_ns, ch.divisor, ticks.next);
    if (ticks.next > 1) return clock::kNoAlarm; // a single count has one end
    std::uint32_t end =
        ch.divisor + (strobe(ch.mode) ? 1 : 0) - static_cast<std::uint32_t>(ch.clocksBefore);
    return tick_time_ns(ch.origin_ns, end, 1);
}

void scheduleTick() {
    clock::schedule(ticks.event, nextTickTime());
}

// IRQ 0 at the rising edge of channel 0's output. Deadlines are absolute, so a late tick makes
// the next one come sooner, and ticks missed altogether (interrupts held off a while) are one
// request, as the PIC latches one.
void onTick() {
    if (shutting_down()) return;
    raised.fetch_add(1, std::memory_order_relaxed);
    pic::raise(kIrq);
    const Channel& ch = channels[0];
    ticks.next = periodic(ch.mode) ? next_tick(ch.origin_ns, ch.divisor, now() + kShortestGap_ns)
                                   : ticks.next + 1;
    scheduleTick();
}

// ---- The output's listeners ----

// The end of a count in modes 0 and 1, when someone listens: the output rises then.
void scheduleEdge(Channel& ch, std::int64_t at_ns) {
    if (ch.edgeEvent == clock::kNoEvent) return;
    std::int64_t edge = clock::kNoAlarm;
    bool counting = ch.mode == Mode::interruptOnTerminalCount || ch.mode == Mode::oneShot;
    if (ch.listener && counting && ch.running && ch.triggered &&
        elapsedClocks(ch, at_ns) < ch.divisor) {
        std::uint32_t left = ch.divisor - static_cast<std::uint32_t>(ch.clocksBefore);
        edge = tick_time_ns(ch.origin_ns, left, 1);
    }
    ch.edge_ns = edge;
    clock::schedule(ch.edgeEvent, edge);
}

void onEdge(int number) {
    Channel& ch = channels[number];
    if (ch.listener) ch.listener(ch.edge_ns);
}

// The channel's output takes a new course at `at_ns`.
void changed(int number, std::int64_t at_ns) {
    Channel& ch = channels[number];
    if (number == 0) {
        ticks.next = 1;
        scheduleTick();
    }
    scheduleEdge(ch, at_ns);
    if (ch.listener) ch.listener(at_ns);
}

void startCounting(Channel& ch, std::int64_t at_ns) {
    ch.origin_ns = at_ns;
    ch.clocksBefore = 0;
    ch.triggered = true;
    ch.running = true;
}

void load(int number, std::uint32_t divisor) {
    Channel& ch = channels[number];
    std::int64_t at = now();
    ch.divisor = divisor;
    ch.clocksBefore = 0;
    ch.origin_ns = at;
    ch.triggered = false;
    ch.running = false;
    if (!gateTriggered(ch.mode) && (ch.gate || !periodic(ch.mode))) {
        ch.triggered = true;
        ch.running = ch.gate; // modes 0 and 4 hold the loaded count while the gate is low
    }
    changed(number, at);
}

// ---- The ports ----

// The latch leaves the byte pointer where it is: after one byte of a word read live, the next
// read gives the latched high byte and ends the word, which lets the latch go.
void latchCount(Channel& ch) {
    if (ch.countLatched) return; // a latched count holds until it has been read
    ch.latch = countAt(ch, now());
    ch.countLatched = true;
}

void latchStatus(Channel& ch) {
    if (ch.statusLatched) return;
    bool nullCount = ch.divisor == 0 || (gateTriggered(ch.mode) && !ch.triggered);
    ch.status = static_cast<std::uint8_t>(
        (outputAt(ch, now()) ? kStatusOutput : 0) | (nullCount ? kStatusNullCount : 0) |
        static_cast<unsigned>(ch.access) << kAccessShift |
        static_cast<unsigned>(ch.mode) << kModeShift | (ch.bcd ? kBcdBit : 0));
    ch.statusLatched = true;
}

void readBack(unsigned value) {
    for (int number = 0; number < kChannels; ++number) {
        if (!(value & kReadBackFirstChannelBit << number)) continue;
        if (!(value & kReadBackNoStatus)) latchStatus(channels[number]);
        if (!(value & kReadBackNoCount)) latchCount(channels[number]);
    }
}

void writeCommand(unsigned value) {
    unsigned number = value >> kChannelShift;
    if (number == kReadBackChannel) {
        readBack(value);
        return;
    }
    Channel& ch = channels[number];
    auto access = static_cast<Access>((value >> kAccessShift) & 0b11);
    if (access == Access::latch) {
        latchCount(ch);
        return;
    }
    // A new mode stops the counter until its count is written. Modes 6 and 7 are 2 and 3.
    unsigned mode = (value >> kModeShift) & 0b111;
    ch.mode = static_cast<Mode>(mode >= 6 ? mode - 4 : mode);
    ch.access = access;
    ch.bcd = value & kBcdBit;
    ch.writeHigh = false;
    ch.readHigh = false;
    ch.countLatched = false;
    ch.statusLatched = false;
    ch.divisor = 0;
    ch.triggered = false;
    ch.running = false;
    ch.clocksBefore = 0;
    changed(static_cast<int>(number), now());
}

// The count stops where it stands, and the channel's output takes its new course.
void hold(int number) {
    Channel& ch = channels[number];
    std::int64_t at = now();
    ch.clocksBefore = elapsedClocks(ch, at);
    ch.origin_ns = at;
    ch.running = false;
    changed(number, at);
}

void loadCount(int number, std::uint32_t value) {
    const Channel& ch = channels[number];
    if (ch.bcd) value = fromBcd(value);
    load(number, value == 0 ? (ch.bcd ? 10000 : kBootDivisor) : value);
}

void writeCounter(int number, unsigned value) {
    Channel& ch = channels[number];
    switch (ch.access) {
    case Access::low:
        loadCount(number, value);
        break;
    case Access::high:
        loadCount(number, value << 8);
        break;
    default:
        if (!ch.writeHigh) {
            ch.lowWritten = static_cast<std::uint8_t>(value);
            ch.writeHigh = true;
            if (waitsForSecondByte(ch)) hold(number);
        } else {
            ch.writeHigh = false;
            loadCount(number, value << 8 | ch.lowWritten);
        }
        break;
    }
}

unsigned readCounter(int number) {
    Channel& ch = channels[number];
    if (ch.statusLatched) { // a latched status is read before a latched count
        ch.statusLatched = false;
        return ch.status;
    }
    std::uint16_t count = ch.countLatched ? ch.latch : countAt(ch, now());
    bool high = ch.access == Access::high || (ch.access == Access::lowHigh && ch.readHigh);
    if (ch.access == Access::lowHigh) ch.readHigh = !ch.readHigh;
    // A latched count holds until it has been read whole.
    if (ch.countLatched && (ch.access != Access::lowHigh || !ch.readHigh)) ch.countLatched = false;
    return high ? count >> 8 : count & 0xFF;
}

template <int N> unsigned readCounterOf() {
    return readCounter(N);
}
template <int N> void writeCounterOf(unsigned value) {
    writeCounter(N, value);
}
const ports::Reader kReaders[kChannels] = {readCounterOf<0>, readCounterOf<1>, readCounterOf<2>};
const ports::Writer kWriters[kChannels] = {writeCounterOf<0>, writeCounterOf<1>, writeCounterOf<2>};

// The machine's clock changed: every channel starts its count again on the new time base.
void restartAll() {
    std::int64_t at = now();
    for (int number = 0; number < kChannels; ++number) {
        Channel& ch = channels[number];
        if (ch.running) {
            ch.origin_ns = at;
            ch.clocksBefore = 0;
        }
        changed(number, at);
    }
}

void program(int number, Mode mode, Access access, std::uint32_t divisor) {
    Channel& ch = channels[number];
    Channel fresh;
    // The gate is wired from outside, and the listener and the event are the machine's own.
    fresh.gate = ch.gate;
    fresh.listener = ch.listener;
    fresh.edgeEvent = ch.edgeEvent;
    ch = fresh;
    ch.mode = mode;
    ch.access = access;
    if (divisor)
        load(number, divisor);
    else
        changed(number, now());
}

} // namespace

void init() {
    ports::claim(port::kPitCommand, "interval timer", nullptr, writeCommand);
    for (int number = 0; number < kChannels; ++number)
        ports::claim(kCounterPorts[number], "interval timer", kReaders[number], kWriters[number]);
    ticks.event = clock::add_event("interval timer's IRQ 0", onTick, restartAll);
    channels[1].edgeEvent = clock::add_event(
        "interval timer's channel 1", [] { onEdge(1); }, nullptr);
    channels[2].edgeEvent = clock::add_event(
        "interval timer's channel 2", [] { onEdge(2); }, nullptr);
    reset();
}

void reset() {
    cpu::IrqGuard guard;
    program(0, Mode::squareWave, Access::lowHigh, kBootDivisor);
    program(1, Mode::rateGenerator, Access::low, kRefreshDivisor);
    program(2, Mode::squareWave, Access::lowHigh, 0); // the speaker waits for its first tone
}

void shutdown() {
    cpu::IrqGuard guard;
    ports::release(port::kPitCommand);
    for (int number = 0; number < kChannels; ++number)
        ports::release(kCounterPorts[number]);
    clock::remove_event(ticks.event);
    ticks.event = clock::kNoEvent;
    for (Channel& ch : channels) {
        clock::remove_event(ch.edgeEvent);
        ch = Channel{};
    }
}

std::uint32_t divisor() {
    return channels[0].divisor;
}

std::uint64_t requests() {
    return raised.load(std::memory_order_relaxed);
}

ChannelState channel(int number) {
    cpu::IrqGuard guard;
    const Channel& ch = channels[number];
    std::int64_t at = now();
    std::uint64_t cycles = ch.divisor ? elapsedClocks(ch, at) / ch.divisor : 0;
    return {ch.mode, ch.divisor, ch.gate, outputAt(ch, at), cycles};
}

void set_gate(int number, bool high) {
    cpu::IrqGuard guard;
    Channel& ch = channels[number];
    if (ch.gate == high) return;
    std::int64_t at = now();
    if (ch.divisor != 0) {
        if (high && (gateTriggered(ch.mode) || periodic(ch.mode))) {
            startCounting(ch, at); // a rising edge (re)starts the count
        } else if (!gateTriggered(ch.mode)) {
            // A low gate holds the count; when it rises again modes 0 and 4 count on.
            ch.clocksBefore = elapsedClocks(ch, at);
            ch.origin_ns = at;
            ch.running = high && !waitsForSecondByte(ch);
        }
    }
    ch.gate = high;
    changed(number, at);
}

void set_output_listener(int number, void (*listener)(std::int64_t at_ns)) {
    cpu::IrqGuard guard;
    channels[number].listener = listener;
    scheduleEdge(channels[number], now());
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
