// The processor's side of interrupts: the vector table, the interrupt flag and the delivery of
// IRQs, which arrive as POSIX signals on the program's main thread.
#pragma once

#include <csignal>

#include "pc/dos.h"

namespace pc::cpu {

constexpr int kIrqLines = 8;
constexpr unsigned kFirstIrqVector = 8; // IRQ 0-7 use vectors 8-15

// Installs the signal handlers; the calling thread becomes the machine's processor.
void init();

// Ask for IRQ `irq` from any thread (host helper threads included): the device's latch hook
// then runs on the main thread and service follows when the interrupt flag allows.
void doorbell(int irq);

// From the main thread: the same, delivered at once when interrupts are enabled. Asking again
// before the first ask has been taken asks nothing more.
void kick(int irq);

// From the main thread: a device asserts line `irq` at the PIC, and the IRQ is delivered as the
// PIC and the interrupt flag allow (at once when both do).
void request(int irq);

// The signal that carries IRQ `irq` (a device's kernel timer may raise it itself).
int irq_signal(int irq);

// A device hook run on the main thread, with IRQs masked, each time its line's signal arrives.
void set_latch(int irq, void (*latch)());

// At the end of boot: the vectors as they stand are the ones put back when the program ends.
void seal_vectors();

// The vector table. Changes after the seal are the program's and are put back when it ends.
InterruptHandler vector(unsigned number);
void set_vector(unsigned number, InterruptHandler handler);
bool vectors_sealed();

bool interrupts_enabled();

// How many IRQ handlers are running now, one inside another (0 in the foreground), and the IRQ
// of the innermost (-1 when none).
int irq_depth();
int current_irq();

// Masks IRQs for the lifetime of the guard (the machine's own critical sections).
class IrqGuard {
public:
    IrqGuard();
    ~IrqGuard();
    IrqGuard(const IrqGuard&) = delete;
    IrqGuard& operator=(const IrqGuard&) = delete;

private:
    sigset_t saved_;
};

} // namespace pc::cpu
