// The release-time-slice call of a polling program, and what the machine learns from it: with
// the keyboard interrupt hooked, the program is waiting for a key.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "pc/base/boot.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"
#include "pc/host/host_keyboard.h"
#include "pc/monitor/monitor.h"

namespace {

constexpr unsigned kKeyboardVector = 9;
constexpr long kSlice_ns = 10'000'000;

// Idle calls in a row that found the keyboard silent with nothing left to read. The first may
// come just after the last key arrived, before the program looked at it; by the second it has.
int silentIdles = 0;

} // namespace

void _dos_idle() {
    pc::boot();
    sigset_t entryMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &entryMask);
    sigdelset(&entryMask, SIGINT); // never let the wait hold back a Ctrl+C from the terminal
    bool startsWaiting = false;
    {
        pc::cpu::IrqGuard guard; // a key that lands from here on ends the sleep below
        if (_dos_getvect(kKeyboardVector) != pc::bios::keyboard_interrupt) {
            pc::host_keyboard::start();
            if (pc::host_keyboard::may_deliver() || pc::keyboard::input_pending()) {
                silentIdles = 0;
            } else if (++silentIdles >= 2) {
                pc::fail(pc::kExitNoMoreKeys, "the program waits for a key, but %s",
                         pc::host_keyboard::why_silent());
            }
            // Cleared again when the keyboard presents its next byte.
            startsWaiting = !pc::keyboard::program_waiting();
            pc::keyboard::set_program_waiting(true);
        }
        if (!startsWaiting) {
            timespec slice{0, kSlice_ns};
            ppoll(nullptr, 0, &slice, &entryMask);
            return;
        }
    }
    // With interrupts as the program has them: a snapshot takes a while, and a key that comes
    // meanwhile is the program's to look at before it idles again.
    pc::monitor::program_starts_waiting();
}
