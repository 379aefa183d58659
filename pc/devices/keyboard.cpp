#include "pc/devices/keyboard.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pic.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ports.h"

namespace pc::keyboard {
namespace {

constexpr int kIrq = 1;
constexpr std::uint8_t kStatusOutputFull = 0b0000'0001;
constexpr std::size_t kQueueSize = 256;

// The keyboard's serial line takes about a millisecond a byte: the controller never presents a
// byte sooner than that after the one before, so that a program sees each state the keys pass
// through, however fast it is sent them.
constexpr std::int64_t kByteTime_ns = 1'000'000;

constexpr unsigned char kExtendedPrefix = 0xE0;
constexpr unsigned char kBreakBit = 0x80;

// Host sources append under the lock; the main thread takes bytes without it (one consumer).
// The lock also keeps the keys' state: when the queue overflows no key may stay down, so a
// press that is dropped takes its release with it, and a release that is dropped is sent as
// soon as there is room again (a real keyboard reports its overrun; the key comes up).
struct Queue {
    unsigned char bytes[kQueueSize] = {};
    std::atomic<std::size_t> head{0}; // next byte to write
    std::atomic<std::size_t> tail{0}; // next byte to read
    pthread_mutex_t producers = PTHREAD_MUTEX_INITIALIZER;
    bool down[2][0x80] = {};         // by prefix and make code, as the queued bytes leave it
    bool pressDropped[2][0x80] = {}; // its release is dropped too
    bool releaseOwed[2][0x80] = {};  // to be sent when there is room
    std::atomic<bool> owing{false};
};
Queue queue;

// Holds the producers' lock with every signal held back: a source may type from a signal
// handler on the program's thread (the window's link), and must not find the lock taken by the
// code it interrupted.
class Producing {
public:
    Producing() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
        pthread_mutex_lock(&queue.producers);
    }
    ~Producing() {
        pthread_mutex_unlock(&queue.producers);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    Producing(const Producing&) = delete;
    Producing& operator=(const Producing&) = delete;

private:
    sigset_t saved_;
};

struct Registers {
    std::uint8_t output = 0;
    bool output_full = false;
    std::int64_t next_byte_ns = INT64_MIN; // on the line's clock, as the keys' own timing
};
Registers regs;
std::atomic<bool> programWaiting{false};
std::atomic<LineClock> lineClock{nullptr};
void (*hostPump)() = nullptr;
bool (*hostPending)() = nullptr;

bool fits(std::size_t count) {
    return queue.head.load(std::memory_order_relaxed) + count -
               queue.tail.load(std::memory_order_acquire) <=
           kQueueSize;
}

void append(const unsigned char* codes, std::size_t count) {
    std::size_t head = queue.head.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i)
        queue.bytes[(head + i) % kQueueSize] = codes[i];
    queue.head.store(head + count, std::memory_order_release);
}

// Sends the releases owed, in key order, while they fit (under the lock). False while some
// are still owed.
bool payReleases() {
    if (!queue.owing.load(std::memory_order_relaxed)) return true;
    for (int extended = 0; extended < 2; ++extended) {
        for (unsigned code = 0; code < 0x80; ++code) {
            if (!queue.releaseOwed[extended][code]) continue;
            unsigned char bytes[2] = {kExtendedPrefix,
                                      static_cast<unsigned char>(code | kBreakBit)};
            std::size_t n = extended ? 2 : 1;
            if (!fits(n)) return false;
            append(extended ? bytes : bytes + 1, n);
            queue.releaseOwed[extended][code] = false;
        }
    }
    queue.owing.store(false, std::memory_order_relaxed);
    return true;
}

// What the bytes of one send do to the keys: each make or break code after its prefix. A
// press or release that does not fit is dropped as a whole send is.
void account(const unsigned char* codes, std::size_t count, bool sent) {
    bool extended = false;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char c = codes[i];
        if (c == kExtendedPrefix) {
            extended = true;
            continue;
        }
        if (c == 0xE1) continue; // the Pause key's own prefix and sequence
        unsigned code = c & 0x7F;
        bool& down = queue.down[extended][code];
        bool& dropped = queue.pressDropped[extended][code];
        if (!(c & kBreakBit)) {
            if (sent)
                down = true, dropped = false;
            else if (!down)
                dropped = true;
        } else if (!sent && down) {
            queue.releaseOwed[extended][code] = true;
            queue.owing.store(true, std::memory_order_relaxed);
            down = false;
        } else {
            down = false;
            dropped = false;
        }
        extended = false;
    }
}

// A release whose press was dropped is dropped too (a send of that one key alone).
bool releaseOfDroppedPress(const unsigned char* codes, std::size_t count) {
    bool extended = count == 2 && codes[0] == kExtendedPrefix;
    if (count != (extended ? 2u : 1u)) return false;
    unsigned char c = codes[count - 1];
    return (c & kBreakBit) && c != kExtendedPrefix && c != 0xE1 &&
           queue.pressDropped[extended][c & 0x7F];
}

// Presents the next queued byte when the output buffer is free (main thread, IRQs masked).
void latch() {
    if (hostPump) hostPump();
    std::size_t tail = queue.tail.load(std::memory_order_relaxed);
    if (regs.output_full || tail == queue.head.load(std::memory_order_acquire)) return;
    const std::int64_t now = line_now_ns();
    if (now < regs.next_byte_ns) return; // still on the line: the host's alarm brings it
    regs.next_byte_ns = now + kByteTime_ns;
    regs.output = queue.bytes[tail % kQueueSize];
    // A program that waited for a key has one now; it waits again only when it idles again.
    programWaiting = false;
    queue.tail.store(tail + 1, std::memory_order_release);
    regs.output_full = true;
    pic::raise(kIrq);
    if (queue.owing.load(std::memory_order_relaxed)) {
        Producing producing;
        payReleases();
    }
}

void latchAndDeliver() {
    bool was_full = regs.output_full;
    latch();
    if (!was_full && regs.output_full) cpu::kick(kIrq);
}

unsigned readData() {
    unsigned value = regs.output;
    regs.output_full = false;
    pic::lower(kIrq); // the controller drops IRQ 1 once its output buffer is read
    // A program that polls the port with the interrupt unserviced gets the next byte at once;
    // inside IRQ 1 the next byte waits for the end of service.
    if (!pic::in_service(kIrq)) latchAndDeliver();
    return value;
}

unsigned readStatus() {
    return regs.output_full ? kStatusOutputFull : 0;
}

} // namespace

void init() {
    ports::claim(port::kKeyboardData, "keyboard controller", readData, nullptr);
    ports::claim(port::kKeyboardStatus, "keyboard controller", readStatus, nullptr);
    cpu::set_latch(kIrq, latch);
    pic::set_end_of_service(kIrq, latchAndDeliver);
}

void reset() {
    cpu::IrqGuard guard;
    {
        Producing producing;
        queue.head.store(0);
        queue.tail.store(0);
        for (int extended = 0; extended < 2; ++extended) {
            for (unsigned code = 0; code < 0x80; ++code) {
                queue.down[extended][code] = false;
                queue.pressDropped[extended][code] = false;
                queue.releaseOwed[extended][code] = false;
            }
        }
        queue.owing.store(false);
    }
    regs = Registers{};
    programWaiting = false;
    pic::lower(kIrq);
}

void shutdown() {
    reset();
    ports::release(port::kKeyboardData);
    ports::release(port::kKeyboardStatus);
    cpu::set_latch(kIrq, nullptr);
    pic::set_end_of_service(kIrq, nullptr);
}

bool send(const unsigned char* codes, std::size_t count) {
    bool sent;
    {
        Producing producing;
        // Owed releases go first, so that no byte overtakes them.
        sent = payReleases() && fits(count) && !releaseOfDroppedPress(codes, count);
        if (sent) append(codes, count);
        account(codes, count, sent);
    }
    if (sent) cpu::doorbell(kIrq);
    return sent;
}

std::int64_t next_byte_ns() {
    if (regs.output_full || queue_empty()) return INT64_MAX;
    return regs.next_byte_ns;
}

bool queue_empty() {
    return queue.tail.load(std::memory_order_acquire) == queue.head.load(std::memory_order_acquire);
}

void set_line_clock(LineClock now_ns) {
    lineClock = now_ns;
}

std::int64_t line_now_ns() {
    LineClock now = lineClock.load(std::memory_order_relaxed);
    return now ? now() : clock::monotonic_ns();
}

bool input_pending() {
    return regs.output_full || !queue_empty() || (hostPending && hostPending());
}

void set_host(void (*pump)(), bool (*pending)()) {
    hostPump = pump;
    hostPending = pending;
}

void set_program_waiting(bool waiting) {
    if (programWaiting.exchange(waiting) != waiting && waiting) cpu::doorbell(kIrq);
}

bool program_waiting() {
    return programWaiting;
}

} // namespace pc::keyboard
