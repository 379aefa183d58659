#include "pc/firmware/bios.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ppi.h"
#include "pc/dos.h"
#include "pc/firmware/bios_rom.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"
#include "pc/monitor/monitor.h"

namespace pc::bios {
namespace {

constexpr unsigned kTimerVector = 8;
constexpr unsigned kKeyboardVector = 9;
using port::kKeyboardData;
using port::kPicCommand;
using port::kPortB;
constexpr unsigned kEoi = 0x20;
constexpr int kBufferSlots = 16; // one slot stays empty, so 15 keys fit, as in the data area

// Shift-state bits, as in the BIOS data area's keyboard flag byte.
enum ShiftBits : std::uint8_t {
    kRightShift = 0b0000'0001,
    kLeftShift = 0b0000'0010,
    kCtrl = 0b0000'0100,
    kAlt = 0b0000'1000,
    kNumLock = 0b0010'0000,
    kCapsLock = 0b0100'0000,
};

struct DataArea {
    // Written only by int 8 and read by the foreground in one load, so no interrupt is masked.
    std::atomic<std::uint32_t> ticks{0};
    std::uint16_t buffer[kBufferSlots] = {}; // scan code in the high byte, ASCII in the low
    volatile int head = 0;                   // next key to read
    volatile int tail = 0;                   // next slot to fill
    std::uint8_t shift = 0;
    bool extended = false; // an 0xE0 prefix came before this code
};
DataArea bda;
int pendingScan = -1; // getch's second byte of an extended key

constexpr char kKeypad[] = "789-456+1230."; // codes 47h-53h with Num Lock on

void store(std::uint8_t scan, std::uint8_t ascii) {
    int next = (bda.tail + 1) % kBufferSlots;
    if (next == bda.head) return; // buffer full: the key is lost (the real BIOS beeps)
    bda.buffer[bda.tail] = static_cast<std::uint16_t>(scan << 8 | ascii);
    bda.tail = next;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Shift keys change the state; other presses become a buffer entry.
void translate(std::uint8_t code) {
    bool released = code & 0x80;
    std::uint8_t make = code & 0x7F;
    bool extended = bda.extended;
    bda.extended = false;
    auto toggleHeld = [&](std::uint8_t bit) {
        if (released)
            bda.shift &= static_cast<std::uint8_t>(~bit);
        else
            bda.shift |= bit;
    };
    switch (make) {
    case 0x2A:
        if (!extended) toggleHeld(kLeftShift);
        return; // E0 2A is a fake shift
    case 0x36:
        if (!extended) toggleHeld(kRightShift);
        return;
    case 0x1D:
        toggleHeld(kCtrl);
        return;
    case 0x38:
        toggleHeld(kAlt);
        return;
    case 0x3A:
        if (!released) bda.shift ^= kCapsLock;
        return;
    case 0x45:
        if (!released) bda.shift ^= kNumLock;
        return;
    default:
        break;
    }
    if (released) return;

    bool shifted = bda.shift & (kLeftShift | kRightShift);
    if (extended) {
        if (make == 0x1C)
            store(make, '\r'); // grey Enter
        else if (make == 0x35)
            store(make, '/'); // grey slash
        else
            store(make, 0);
        return;
    }
    if (bda.shift & kAlt) {
        store(make, 0);
        return;
    }
    if (char c = keys::character_of(make, shifted)) {
        if ((bda.shift & kCapsLock) && isLetter(c)) c ^= 0x20;
        if (bda.shift & kCtrl) {
            if (isLetter(c))
                store(make, static_cast<std::uint8_t>((c | 0x20) - 'a' + 1));
            else
                store(make, 0);
            return;
        }
        store(make, static_cast<std::uint8_t>(c));
        return;
    }
    if (make >= 0x47 && make <= 0x53 && make != 0x4A && make != 0x4E) {
        bool digits = (bda.shift & kNumLock) ? !shifted : shifted;
        store(make, digits ? static_cast<std::uint8_t>(kKeypad[make - 0x47]) : 0);
        return;
    }
    if (make == 0x4A || make == 0x4E) {
        store(make, static_cast<std::uint8_t>(kKeypad[make - 0x47]));
        return;
    }
    store(make, 0); // function keys and the rest: scan code only
}

int take() {
    std::uint16_t entry = bda.buffer[bda.head];
    bda.head = (bda.head + 1) % kBufferSlots;
    int ascii = entry & 0xFF;
    if (ascii == 0) pendingScan = entry >> 8;
    return ascii;
}

// Lets interrupts that are already due run, so that keys typed before now are in the buffer
// before the program looks at it.
void settle() {
    if (keyboard::input_pending() && cpu::interrupts_enabled()) cpu::kick(1);
}

// The ticks since local midnight, at the machine's clock.
std::uint32_t hostTicksNow() {
    std::int64_t now_ns = clock::machine().realtime_ns();
    time_t seconds = static_cast<time_t>(now_ns / clock::kNsPerSecond);
    tm local{};
    localtime_r(&seconds, &local);
    std::uint64_t ms =
        ((local.tm_hour * 60ull + local.tm_min) * 60 + std::min(local.tm_sec, 59)) * 1000 +
        static_cast<std::uint64_t>(now_ns % clock::kNsPerSecond / clock::kNsPerMs);
    return static_cast<std::uint32_t>(ms * kTicksPerDay / 86'400'000);
}

} // namespace

void timer_interrupt() {
    std::uint32_t next = bda.ticks.load(std::memory_order_relaxed) + 1;
    // At midnight the count starts again (the real BIOS also flags the rollover for DOS's date).
    bda.ticks.store(next >= kTicksPerDay ? 0 : next, std::memory_order_relaxed);
    outp(kPicCommand, kEoi);
}

std::uint32_t ticks_since_midnight() {
    return bda.ticks.load(std::memory_order_relaxed);
}

void set_ticks_since_midnight(std::uint32_t ticks) {
    bda.ticks.store(ticks % kTicksPerDay, std::memory_order_relaxed);
}

void keyboard_interrupt() {
    std::uint8_t code = static_cast<std::uint8_t>(inp(kKeyboardData));
    unsigned portB = inp(kPortB);
    outp(kPortB, portB | ppi::kKeyboardAcknowledge);
    outp(kPortB, portB);
    if (code == 0xE0)
        bda.extended = true;
    else if (code != 0xE1) // the Pause key's prefix: the BIOS handles no pause here
        translate(code);
    outp(kPicCommand, kEoi);
}

int keys_waiting() {
    return (bda.tail - bda.head + kBufferSlots) % kBufferSlots;
}

void load_time_of_day() {
    bda.ticks.store(hostTicksNow(), std::memory_order_relaxed);
}

void init() {
    bios_rom::init();
    load_time_of_day();
    _dos_setvect(kTimerVector, timer_interrupt);
    _dos_setvect(kKeyboardVector, keyboard_interrupt);
}

int read_key() {
    host_keyboard::start();
    if (pendingScan >= 0) {
        int scan = pendingScan;
        pendingScan = -1;
        return scan;
    }
    bool wakes = cpu::interrupts_enabled();
    for (bool announced = false;; announced = true) {
        settle();
        {
            cpu::IrqGuard guard; // a key that lands between the look and the wait must wake it
            if (keys_waiting() > 0) {
                keyboard::set_program_waiting(false);
                return take();
            }
            if (!host_keyboard::may_deliver() && !keyboard::input_pending())
                fail(kExitNoMoreKeys, "the program waits for a key, but %s",
                     host_keyboard::why_silent());
            if (announced) {
                // Said once for the whole wait: each change to waiting rings the keyboard, so
                // saying it again around every sleep would end each sleep at once and spin.
                keyboard::set_program_waiting(true);
                cpu::Halt halt(wakes);
                halt.sleep_ns(100'000'000);
                continue;
            }
        }
        monitor::program_starts_waiting(); // with interrupts on: a snapshot takes a while
    }
}

bool key_ready() {
    host_keyboard::start();
    if (pendingScan >= 0) return true;
    settle();
    return keys_waiting() > 0;
}

} // namespace pc::bios
