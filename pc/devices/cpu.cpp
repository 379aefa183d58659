#include "pc/devices/cpu.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/fault.h"
#include "pc/devices/pic.h"

namespace pc::cpu {
namespace {

// The machine clock's alarm comes as one more line after the IRQs; its events run first.
constexpr int kClockLine = kIrqLines;
#if !defined(__EMSCRIPTEN__)
constexpr int kLines = kIrqLines + 1;
#endif

InterruptHandler vectors[256] = {};
InterruptHandler bootVectors[256] = {};
bool sealed = false;       // the BIOS has set its vectors; later changes are the program's
bool restoreArmed = false; // the vectors go back when the program ends
void (*latches[kIrqLines])() = {};
std::atomic<bool> doorbellRung[kIrqLines];
#if !defined(__EMSCRIPTEN__)
pthread_t processor{};
sigset_t irqSignals;
int firstSignal = 0;
#endif
volatile int depth = 0;      // IRQ handlers running, nested ones counted
volatile int innermost = -1; // the IRQ whose handler runs innermost

// The processor's interrupt flag: a flag in memory, read by the signals' handlers on this same
// thread, so masking costs a store and no system call. A signal that finds it clear marks its
// line here and returns; setting the flag again delivers what waits.
std::atomic<bool> interruptFlag{true};
std::atomic<unsigned> pendingLines{0};

unsigned lineBit(int line) {
    return 1u << line;
}

#if !defined(__EMSCRIPTEN__)
int signalOf(int line) {
    return firstSignal + line;
}
#endif

// The flag is only ever read and written on this one thread (and its signal handlers), so
// keeping the compiler from moving memory accesses across it is all the ordering it needs.
bool flagIsSet() {
    return interruptFlag.load(std::memory_order_relaxed);
}
void clearFlag() {
    interruptFlag.store(false, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
void setFlag() {
    clock::release_alarm(); // what an alarm's events started has been serviced
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interruptFlag.store(true, std::memory_order_relaxed);
}

void runHandler(int irq, InterruptHandler handler) {
    int outer = innermost;
    depth = depth + 1;
    innermost = irq;
    handler();
    innermost = outer;
    depth = depth - 1;
}

// Runs every IRQ the PIC lets through, highest priority first, with the interrupt flag clear,
// as the processor clears it on entry: a handler runs with IRQs masked until it enables them
// itself. A handler that enables interrupts may be entered again inside itself by any IRQ the
// PIC lets through, its own after its EOI, as on a PC.
void service() {
    for (int irq; (irq = pic::acknowledge()) >= 0;) {
        if (InterruptHandler handler = vectors[kFirstIrqVector + irq]) {
            runHandler(irq, handler);
        } else {
            pic::end_of_interrupt(irq); // an unused line: the default handler just ends service
        }
        clearFlag(); // the handler may have set it: clear again for the next
    }
}

void runLatch(int line) {
    if (line == kClockLine) {
        clock::run_due();
        return;
    }
    doorbellRung[line].store(false);
    if (latches[line]) latches[line]();
}

// With the flag set: takes the lines that wait, the clock's first and then the IRQs in priority
// order, lets the devices latch, and services what the PIC then lets through. The flag is set
// again afterwards, as an interrupt's return sets it; what came meanwhile is taken in turn.
void deliverPending() {
    while (pendingLines.load(std::memory_order_relaxed)) {
        clearFlag(); // first: a signal from here on only adds its line for the next round
        unsigned lines = pendingLines.exchange(0);
        if (lines & lineBit(kClockLine)) runLatch(kClockLine);
        for (int irq = 0; irq < kIrqLines; ++irq)
            if (lines & lineBit(irq)) runLatch(irq);
        service();
        setFlag();
    }
}

#if !defined(__EMSCRIPTEN__)
void onLineSignal(int signal) {
    int saved = errno;
    pendingLines.fetch_or(lineBit(signal - firstSignal));
    if (flagIsSet()) deliverPending();
    errno = saved;
}
#endif

// Like a DOS extender, the machine puts back the vectors a program changed when it ends: the
// program's handlers would otherwise run on while its globals are destroyed.
void restoreBootVectors() {
    IrqGuard guard;
    std::memcpy(vectors, bootVectors, sizeof vectors);
}

#if !defined(__EMSCRIPTEN__)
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
#endif

} // namespace

#if defined(__EMSCRIPTEN__)
// In the browser the alarm and the page's events wait for the machine's safe points.
void alarmArrived() {
    pendingLines.fetch_or(lineBit(kClockLine));
}

void init() {
    clock::aim_alarm_call(alarmArrived);
}
#else
void init() {
    processor = pthread_self();
    firstSignal = SIGRTMIN + 3;
    sigemptyset(&irqSignals);
    for (int line = 0; line < kLines; ++line)
        sigaddset(&irqSignals, signalOf(line));

    // The handlers nest as the flag allows, so the host holds no signal back while one runs.
    struct sigaction action {};
    action.sa_handler = onLineSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NODEFER;
    for (int line = 0; line < kLines; ++line)
        sigaction(signalOf(line), &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &irqSignals, nullptr);
    clock::aim_alarm(signalOf(kClockLine));
    fault::install(); // the processor's exceptions end the program with one line
    fault::set_context(describeContext);
}
#endif

void reset() {
    clearFlag();
    for (int irq = 0; irq < kIrqLines; ++irq)
        doorbellRung[irq].store(false);
    pendingLines.store(0);
    setFlag(); // as the machine comes up: interrupts enabled
}

void shutdown() {
    reset();
#if !defined(__EMSCRIPTEN__)
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int line = 0; line < kLines; ++line)
        sigaction(signalOf(line), &ignore, nullptr);
#endif
    for (auto& latch : latches)
        latch = nullptr;
}

void doorbell(int irq) {
#if defined(__EMSCRIPTEN__)
    if (doorbellRung[irq].exchange(true)) return;
    pendingLines.fetch_or(lineBit(irq));
    clock::wake_host();
#else
    if (doorbellRung[irq].exchange(true)) return;
    // On the processor's own thread (its signal handlers included) a signal to itself would be
    // taken at once anyway: marking the line costs no system call and no signal.
    if (pthread_equal(pthread_self(), processor))
        kick(irq);
    else
        pthread_kill(processor, signalOf(irq));
#endif
}

// On the processor's own thread no signal is needed: the line waits for the flag.
void kick(int irq) {
    pendingLines.fetch_or(lineBit(irq));
    if (flagIsSet()) deliverPending();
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
    return flagIsSet();
}

void disable_interrupts() {
    clearFlag();
}

void enable_interrupts() {
    setFlag();
    if (pendingLines.load(std::memory_order_relaxed)) deliverPending();
}

int irq_depth() {
    return depth;
}

int current_irq() {
    return innermost;
}

IrqGuard::IrqGuard() : wasSet_(flagIsSet()) {
    clearFlag();
}
IrqGuard::~IrqGuard() {
#if defined(__EMSCRIPTEN__)
    if (wasSet_) clock::poll_host(); // a safe point: every port access and critical section
#endif
    if (wasSet_) enable_interrupts();
}

#if defined(__EMSCRIPTEN__)
// In the browser the host holds nothing back: an interrupt that arrives during the sleep ends
// it through the host's wake, and is taken when the flag is set after it.
Halt::Halt(bool wakes) {
    clock::mark_host_wakes();
    woken_ = wakes && pendingLines.load(std::memory_order_relaxed) != 0;
    enabled_ = false;
}
Halt::~Halt() {}
void Halt::sleep_ns(std::int64_t ns) const {
    if (woken_) return;
    clock::wait_host(clock::machine().now_ns() + ns);
}
#else
// As a processor halts with its interrupt flag set: the flag is set for the sleep, while the
// host still holds the signals back, so that they are taken inside the sleep and nowhere else.
Halt::Halt(bool wakes) {
    pthread_sigmask(SIG_BLOCK, &irqSignals, &saved_);
    sleepMask_ = saved_;
    sigdelset(&sleepMask_, SIGINT); // never let the wait hold back a Ctrl+C from the terminal
    if (wakes) {
        for (int line = 0; line < kLines; ++line)
            sigdelset(&sleepMask_, signalOf(line));
    } else {
        for (int line = 0; line < kLines; ++line)
            sigaddset(&sleepMask_, signalOf(line));
    }
    woken_ = wakes && pendingLines.load(std::memory_order_relaxed) != 0;
    enabled_ = wakes && !woken_;
    if (enabled_) setFlag();
}
Halt::~Halt() {
    if (enabled_) clearFlag();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
void Halt::sleep_ns(std::int64_t ns) const {
    if (woken_) return;
    timespec timeout{static_cast<time_t>(ns / clock::kNsPerSecond),
                     static_cast<long>(ns % clock::kNsPerSecond)};
    ppoll(nullptr, 0, &timeout, &sleepMask_);
}

#endif

} // namespace pc::cpu
