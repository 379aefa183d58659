// The release-time-slice call of a polling program, and the key wait of a program whose own
// keyboard handler counts the keys.

#include "pc/firmware/idle.h"
#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/host/host_keyboard.h"
#include "pc/monitor/monitor.h"

namespace {

constexpr long kSlice_ns = 10'000'000;

// Key waits in a row that found the keyboard silent with nothing left to read. The first may
// come just after the last key arrived, before the program looked at it; by the second it has.
int silentWaits = 0;

// Sleeps until an interrupt comes or the slice is over; the caller has IRQs masked, so a key
// that lands after its last look ends the sleep.
void sleepOneSlice(bool wakes) {
    pc::cpu::Halt halt(wakes);
    halt.sleep_ns(kSlice_ns);
}

} // namespace

namespace pc::idle {

// On the machine's clock: a program that idles until its timer ticks runs on a driven clock too.
void release_slice() {
    bool wakes = pc::cpu::interrupts_enabled();
    pc::cpu::IrqGuard guard;
    pc::cpu::Halt halt(wakes);
    if (halt.woken()) return;
    pc::clock::Source& clock = pc::clock::machine();
    clock.pause_until_ns(clock.now_ns() + kSlice_ns, halt.sleep_mask());
}

void key_wait(bool new_wait) {
    bool wakes = pc::cpu::interrupts_enabled();
    bool startsWaiting = false;
    {
        pc::cpu::IrqGuard guard;
        pc::host_keyboard::start();
        if (pc::host_keyboard::may_deliver() || pc::keyboard::input_pending()) {
            silentWaits = 0;
        } else if (++silentWaits >= 2) {
            pc::fail(pc::kExitNoMoreKeys, "the program waits for a key, but %s",
                     pc::host_keyboard::why_silent());
        }
        // Cleared again when the keyboard presents its next byte.
        startsWaiting = new_wait && !pc::keyboard::program_waiting();
        pc::keyboard::set_program_waiting(true);
        if (!startsWaiting) {
            sleepOneSlice(wakes);
            return;
        }
    }
    // With interrupts as the program has them: a snapshot takes a while, and a key that comes
    // meanwhile is the program's to look at before it waits again.
    pc::monitor::program_starts_waiting();
}

} // namespace pc::idle
