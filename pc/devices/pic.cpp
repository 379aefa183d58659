#include "pc/devices/pic.h"

#include <cstdint>

#include "pc/devices/cpu.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ports.h"

namespace pc::pic {
namespace {

constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint8_t kSpecificEoi = 0x60; // low three bits name the IRQ
constexpr std::uint8_t kReadIsr = 0x0B;     // OCW3: next read of port 20h gives the ISR

struct Registers {
    std::uint8_t request = 0;
    std::uint8_t in_service = 0;
    std::uint8_t mask = 0;
    bool read_isr = false;
};
Registers regs;
void (*endOfService[cpu::kIrqLines])() = {};

std::uint8_t bit(int irq) {
    return static_cast<std::uint8_t>(1u << irq);
}

// The highest-priority line that may run now: requested, not masked, and no line of the same
// or higher priority (a lower number) in service.
int nextServiceable() {
    for (int irq = 0; irq < cpu::kIrqLines; ++irq) {
        if (regs.in_service & bit(irq)) return -1;
        if ((regs.request & bit(irq)) && !(regs.mask & bit(irq))) return irq;
    }
    return -1;
}

void writeCommand(unsigned value) {
    if (value == kNonSpecificEoi) {
        for (int irq = 0; irq < cpu::kIrqLines; ++irq) {
            if (regs.in_service & bit(irq)) {
                end_of_interrupt(irq);
                return;
            }
        }
    } else if ((value & 0xF8) == kSpecificEoi) {
        end_of_interrupt(static_cast<int>(value & 7));
    } else if (value == kReadIsr) {
        regs.read_isr = true;
    } else if (value == 0x0A) {
        regs.read_isr = false;
    }
}

unsigned readCommand() {
    return regs.read_isr ? regs.in_service : regs.request;
}
unsigned readMask() {
    return regs.mask;
}
void writeMask(unsigned value) {
    regs.mask = static_cast<std::uint8_t>(value);
    int irq = nextServiceable();
    if (irq >= 0) cpu::kick(irq);
}

} // namespace

void init() {
    ports::claim(port::kPicCommand, "interrupt controller", readCommand, writeCommand);
    ports::claim(port::kPicMask, "interrupt controller", readMask, writeMask);
}

void reset() {
    cpu::IrqGuard guard;
    regs = Registers{};
}

void shutdown() {
    reset();
    ports::release(port::kPicCommand);
    ports::release(port::kPicMask);
}

void raise(int irq) {
    regs.request |= bit(irq);
}

// An edge request that goes away before it is acknowledged is no request at all.
void lower(int irq) {
    regs.request &= static_cast<std::uint8_t>(~bit(irq));
}

int acknowledge() {
    int irq = nextServiceable();
    if (irq >= 0) {
        regs.request &= static_cast<std::uint8_t>(~bit(irq));
        regs.in_service |= bit(irq);
    }
    return irq;
}

void end_of_interrupt(int irq) {
    if (!(regs.in_service & bit(irq))) return;
    regs.in_service &= static_cast<std::uint8_t>(~bit(irq));
    if (endOfService[irq]) endOfService[irq]();
    // Whatever waited behind this line is delivered as soon as the interrupt flag allows.
    int next = nextServiceable();
    if (next >= 0) cpu::kick(next);
}

bool in_service(int irq) {
    return regs.in_service & bit(irq);
}

void set_end_of_service(int irq, void (*hook)()) {
    endOfService[irq] = hook;
}

} // namespace pc::pic
