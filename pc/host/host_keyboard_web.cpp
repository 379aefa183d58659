// Where the machine's keys come from in the browser: a key script, or else the page's keyboard
// (page_link.cpp), which can always type more, so a wait for a key never ends the program there.
// The script's deadlines are an event of the machine's clock, looked at in the safe points.
#include <algorithm>
#include <atomic>

#include "pc/base/clock.h"
#include "pc/base/settings.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/mouse.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"
#include "pc/host/keyscript.h"

namespace pc::host_keyboard {
namespace {

constexpr int kKeyboardIrq = 1;

std::atomic<int> live{1}; // the page's keyboard, until a script takes its place
std::atomic<const char*> silence{"the key script (KIVPC_KEYS) has ended"};
bool scripted = false;
clock::EventId alarm = clock::kNoEvent;

void alarmDue() {
    cpu::doorbell(kKeyboardIrq);
}

// The keyboard looks for its next byte: type what is due, and look again when more is.
void pump() {
    cpu::IrqGuard guard;
    std::int64_t now = keyboard::line_now_ns();
    std::int64_t next = scripted ? keyscript::advance(now) : keys::kNever;
    next = std::min(next, keys::send_due(now));
    clock::schedule(alarm, next == keys::kNever ? clock::kNoAlarm : next);
}

bool pending() {
    return keys::typing();
}

} // namespace

void boot() {
    alarm = clock::add_event("keyboard", alarmDue, alarmDue);
    keyboard::set_host(pump, pending);
    // A key script's mouse steps wait for the program's mouse driver, and its keys for the
    // driver to take the mouse's reports before them.
    mouse::set_wake_hook([] { cpu::doorbell(kKeyboardIrq); });
    if (const char* script = settings().key_script) {
        scripted = true;
        keyscript::start(script);
        cpu::doorbell(kKeyboardIrq); // its first steps
    }
}

void start() {}

bool may_deliver() {
    return live > 0;
}
const char* why_silent() {
    return silence;
}

void add_source() {
    ++live;
}

// With a script only the script types, as in a headless run: when it ends, no key can come.
void source_ended(const char* why) {
    silence = why;
    --live;
}

bool signal_on_input(int) {
    return false;
}

} // namespace pc::host_keyboard
