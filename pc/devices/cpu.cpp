#include "pc/devices/cpu.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "pc/base/boot.h"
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

int signalOf(int irq) {
    return firstSignal + irq;
}

// Runs every IRQ the PIC lets through, highest priority first. A handler that enables
// interrupts may be preempted by a higher IRQ; the PIC holds back the others until its EOI.
void service() {
    for (int irq; (irq = pic::acknowledge()) >= 0;) {
        if (InterruptHandler handler = vectors[kFirstIrqVector + irq]) {
            handler();
        } else {
            pic::end_of_interrupt(irq); // an unused line: the default handler just ends service
        }
        pthread_sigmask(SIG_BLOCK, &irqSignals, nullptr);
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
}

void doorbell(int irq) {
    if (!doorbellRung[irq].exchange(true)) pthread_kill(processor, signalOf(irq));
}

int irq_signal(int irq) {
    return signalOf(irq);
}

void kick(int irq) {
    doorbellRung[irq].store(true);
    pthread_kill(processor, signalOf(irq));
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
