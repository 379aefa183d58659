#include "pc/devices/keyboard.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "pc/devices/cpu.h"
#include "pc/devices/pic.h"
#include "pc/devices/ports.h"

namespace pc::keyboard {
namespace {

constexpr int kIrq = 1;
constexpr unsigned kDataPort = 0x60;
constexpr unsigned kPortB = 0x61;
constexpr unsigned kStatusPort = 0x64;
constexpr std::uint8_t kStatusOutputFull = 0b0000'0001;
constexpr std::size_t kQueueSize = 256;

// Host threads append under the lock; the main thread takes bytes without it (one consumer).
struct Queue {
    unsigned char bytes[kQueueSize] = {};
    std::atomic<std::size_t> head{0}; // next byte to write
    std::atomic<std::size_t> tail{0}; // next byte to read
    pthread_mutex_t producers = PTHREAD_MUTEX_INITIALIZER;
};
Queue queue;

struct Registers {
    std::uint8_t output = 0;
    bool output_full = false;
    std::uint8_t port_b = 0;
};
Registers regs;
std::atomic<bool> programWaiting{false};

// Presents the next queued byte when the output buffer is free (main thread, IRQs masked).
void latch() {
    std::size_t tail = queue.tail.load(std::memory_order_relaxed);
    if (regs.output_full || tail == queue.head.load(std::memory_order_acquire)) return;
    regs.output = queue.bytes[tail % kQueueSize];
    // A program that waited for a key has one now; it waits again only when it idles again.
    programWaiting = false;
    queue.tail.store(tail + 1, std::memory_order_release);
    regs.output_full = true;
    pic::raise(kIrq);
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
unsigned readPortB() {
    return regs.port_b;
}
void writePortB(unsigned value) {
    regs.port_b = static_cast<std::uint8_t>(value);
}

} // namespace

void init() {
    ports::install(kDataPort, readData, nullptr);
    ports::install(kPortB, readPortB, writePortB);
    ports::install(kStatusPort, readStatus, nullptr);
    cpu::set_latch(kIrq, latch);
    pic::set_end_of_service(kIrq, latchAndDeliver);
}

bool send(const unsigned char* codes, std::size_t count) {
    pthread_mutex_lock(&queue.producers);
    std::size_t head = queue.head.load(std::memory_order_relaxed);
    bool fits = head + count - queue.tail.load(std::memory_order_acquire) <= kQueueSize;
    if (fits) {
        for (std::size_t i = 0; i < count; ++i)
            queue.bytes[(head + i) % kQueueSize] = codes[i];
        queue.head.store(head + count, std::memory_order_release);
    }
    pthread_mutex_unlock(&queue.producers);
    if (fits) cpu::doorbell(kIrq);
    return fits;
}

bool queue_empty() {
    return queue.tail.load(std::memory_order_acquire) == queue.head.load(std::memory_order_acquire);
}

bool input_pending() {
    return regs.output_full || !queue_empty();
}

void set_program_waiting(bool waiting) {
    programWaiting = waiting;
}

bool program_waiting() {
    return programWaiting;
}

} // namespace pc::keyboard
