#include "pc/devices/cpu.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "pc/base/boot.h"
#include "pc/base/fault.h"
#include "pc/devices/pic.h"

namespace pc::cpu {
namespace {

InterruptHandler vectors[256] = {};
InterruptHandler bootVectors[256] = {};
bool sealed = false;       // the BIOS has set its vectors; later changes are the program's
bool restoreArmed = false; // the vectors go back when the program ends
void (*latches[kIrqLines])() = {};
std::atomic<bool> doorbellRung[kIrqLines];
pthread_t processor{};
sigset_t irqSignals;
int firstSignal = 0;
volatile int depth = 0;      // IRQ handlers running, nested ones counted
volatile int innermost = -1; // the IRQ whose handler runs innermost

int signalOf(int irq) {
    return firstSignal + irq;
}

void runHandler(int irq, InterruptHandler handler) {
    int outer = innermost;
    depth = depth + 1;
    innermost = irq;
    handler();
    innermost = outer;
    depth = depth - 1;
}

// Runs every IRQ the PIC lets through, highest priority first. The signal's mask is the
// processor clearing its interrupt flag on entry: a handler runs with IRQs masked until it
// enables them itself, and the flag is set again when it returns (the signal's return restores
// the mask). A handler that enables interrupts may be entered again inside itself by any IRQ
// the PIC lets through, its own after its EOI, as on a PC.
void service() {
    for (int irq; (irq = pic::acknowledge()) >= 0;) {
        if (InterruptHandler handler = vectors[kFirstIrqVector + irq]) {
            runHandler(irq, handler);
        } else {
            pic::end_of_interrupt(irq); // an unused line: the default handler just ends service
        }
        pthread_sigmask(SIG_BLOCK, &irqSignals, nullptr); // the flag is clear again for the next
    }
}

void onIrqSignal(int signal) {
    int irq = signal - firstSignal;
    doorbellRung[irq].store(false);
    if (latches[irq]) latches[irq]();
    service();
}

// Like a DOS extender, the machine puts back the vectors a program changed when it ends: the
// program's handlers would otherwise run on while its globals are destroyed.
void restoreBootVectors() {
    IrqGuard guard;
    std::memcpy(vectors, bootVectors, sizeof vectors);
}

// A fault inside an interrupt handler says so: a slow handler that enables interrupts nests
// until the stack runs out.
void describeContext(fault::Line& line) {
    if (depth <= 0) return;
    line.add(" (in the handler of IRQ ");
    line.dec(static_cast<unsigned long>(innermost));
    if (depth > 1) {
        line.add(", nested ");
        line.dec(static_cast<unsigned long>(depth));
        line.add(" deep");
    }
    line.add(")");
}

} // namespace

void init() {
    processor = pthread_self();
    firstSignal = SIGRTMIN + 4;
    sigemptyset(&irqSignals);
    for (int irq = 0; irq < kIrqLines; ++irq)
        sigaddset(&irqSignals, signalOf(irq));

    struct sigaction action {};
    action.sa_handler = onIrqSignal;
    action.sa_mask = irqSignals;
    action.sa_flags = SA_RESTART;
    for (int irq = 0; irq < kIrqLines; ++irq)
        sigaction(signalOf(irq), &action, nullptr);
    fault::install(); // the processor's exceptions end the program with one line
    fault::set_context(describeContext);
}

void doorbell(int irq) {
    if (!doorbellRung[irq].exchange(true)) pthread_kill(processor, signalOf(irq));
}

int irq_signal(int irq) {
    return signalOf(irq);
}

// Real-time signals queue: one that is still pending already asks for the line, and a program
// that keeps interrupts masked must not pile up signals until the host refuses more.
void kick(int irq) {
    if (!doorbellRung[irq].exchange(true) && pthread_kill(processor, signalOf(irq)) != 0)
        doorbellRung[irq].store(false);
}

void request(int irq) {
    {
        IrqGuard guard;
        pic::raise(irq);
    }
    kick(irq);
}

void set_latch(int irq, void (*latch)()) {
    latches[irq] = latch;
}

void seal_vectors() {
    std::memcpy(bootVectors, vectors, sizeof vectors);
    sealed = true;
}

InterruptHandler vector(unsigned number) {
    return vectors[number & 0xFF];
}

void set_vector(unsigned number, InterruptHandler handler) {
    if (sealed && !restoreArmed) {
        // Registered at the first change, after the globals made before main: it runs before
        // their destructors.
        restoreArmed = true;
        std::atexit(restoreBootVectors);
    }
    IrqGuard guard; // a vector is never seen half-written by an interrupt
    vectors[number & 0xFF] = handler;
}

bool vectors_sealed() {
    return sealed;
}

bool interrupts_enabled() {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return !sigismember(&current, signalOf(1));
}

int irq_depth() {
    return depth;
}

int current_irq() {
    return innermost;
}

IrqGuard::IrqGuard() {
    pthread_sigmask(SIG_BLOCK, &irqSignals, &saved_);
}
IrqGuard::~IrqGuard() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace pc::cpu

void _disable() {
    pc::boot();
    pthread_sigmask(SIG_BLOCK, &pc::cpu::irqSignals, nullptr);
}

void _enable() {
    pc::boot();
    pthread_sigmask(SIG_UNBLOCK, &pc::cpu::irqSignals, nullptr);
}
