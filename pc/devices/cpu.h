// The processor's side of interrupts: the vector table, the interrupt flag and the delivery of
// IRQs, which arrive as POSIX signals on the program's main thread. The interrupt flag is a flag
// in memory: a signal that finds it clear marks its line pending and returns, and setting the
// flag delivers what is pending, in priority order. The machine clock's alarm is one more such
// signal, whose events run before the IRQs they raise.
#pragma once

#include <csignal>
#include <cstdint>

#include "pc/dos.h"

namespace pc::cpu {

constexpr int kIrqLines = 8;
constexpr unsigned kFirstIrqVector = 8; // IRQ 0-7 use vectors 8-15

// Installs the signal handlers; the calling thread becomes the machine's processor.
void init();
// Forgets the lines that wait to be delivered and sets the flag, as the machine comes up;
// shutdown() also ignores the lines' signals from then on.
void reset();
void shutdown();

// Ask for IRQ `irq` from any thread (host helper threads included): the device's latch hook
// then runs on the main thread and service follows when the interrupt flag allows.
void doorbell(int irq);

// From the main thread: the same, delivered at once when interrupts are enabled. Asking again
// before the first ask has been taken asks nothing more.
void kick(int irq);

// From the main thread: a device asserts line `irq` at the PIC, and the IRQ is delivered as the
// PIC and the interrupt flag allow (at once when both do).
void request(int irq);

// A device hook run on the main thread, with IRQs masked, each time its line's signal arrives.
void set_latch(int irq, void (*latch)());

// At the end of boot: the vectors as they stand are the ones put back when the program ends.
void seal_vectors();

// The vector table. Changes after the seal are the program's and are put back when it ends.
InterruptHandler vector(unsigned number);
void set_vector(unsigned number, InterruptHandler handler);
bool vectors_sealed();

bool interrupts_enabled();
void disable_interrupts(); // _disable
void enable_interrupts();  // _enable: delivers what is pending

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
    bool wasSet_;
};

// A wait for the next interrupt inside an IrqGuard, after the caller's last look at the devices:
// sleep with sleep_mask() (as ppoll takes it), and not at all when woken() says that an interrupt
// came since the guard masked them. While it lives the host holds the IRQ signals back, so none
// slips in between the look and the sleep; the interrupt flag is set for the sleep, as a
// processor halts with interrupts enabled, so that the interrupt that ends it is taken inside it.
// With `wakes` false (the program masked interrupts itself) no IRQ ends the sleep.
class Halt {
public:
    explicit Halt(bool wakes);
    ~Halt();
    Halt(const Halt&) = delete;
    Halt& operator=(const Halt&) = delete;

    bool woken() const { return woken_; }
    // Sleeps up to `ns` nanoseconds, or not at all when woken.
    void sleep_ns(std::int64_t ns) const;
    const sigset_t& sleep_mask() const { return sleepMask_; }

private:
    bool woken_ = false;
    bool enabled_ = false;
    sigset_t saved_;
    sigset_t sleepMask_;
};

} // namespace pc::cpu
