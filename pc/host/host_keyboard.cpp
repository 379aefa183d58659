#include "pc/host/host_keyboard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/mouse.h"
#include "pc/host/keys.h"
#include "pc/host/keyscript.h"
#include "pc/host/terminal.h"

namespace pc::host_keyboard {
namespace {

constexpr int kKeyboardIrq = 1;
constexpr int kAttention = SIGIO; // input on the terminal, or a deadline of the sources

std::atomic<int> live{0}; // sources that may still send keys
std::atomic<const char*> silence{
    "there is no keyboard: standard input is not a terminal and KIVPC_KEYS is not set"};
bool started = false;
bool scripted = false;

pid_t processor = 0;
timer_t alarmTimer{};
std::int64_t alarmAt = keys::kNever; // the deadline the alarm is set for
std::atomic<bool> alarmRang{false};  // and it has come: set it again even for the same one

void onAttention(int, siginfo_t* info, void*) {
    if (info->si_code == SI_TIMER) alarmRang = true;
    cpu::doorbell(kKeyboardIrq);
}

// Sets the alarm for `deadline` (kNever: none). The alarm runs on the host's monotonic clock; a
// source whose time is driven by a test is simply looked at again.
void setAlarm(std::int64_t deadline, std::int64_t now) {
    if (alarmRang.exchange(false)) alarmAt = keys::kNever;
    if (deadline == alarmAt) return;
    alarmAt = deadline;
    itimerspec when{};
    if (deadline != keys::kNever) {
        std::int64_t wait = std::max<std::int64_t>(deadline - now, 1);
        when.it_value.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    }
    timer_settime(alarmTimer, 0, &when, nullptr);
}

// When the controller's next byte comes off the keyboard's line, on the line's clock.
std::int64_t nextByte(std::int64_t now) {
    const std::int64_t due = keyboard::next_byte_ns();
    return due == INT64_MAX || due <= now ? keys::kNever : due; // none, or it comes now
}

// The keyboard looks for its next byte: read what came, type what is due.
void pump() {
    cpu::IrqGuard guard;
    if (shutting_down()) return;
    std::int64_t now = keyboard::line_now_ns();
    std::int64_t next = scripted ? keyscript::advance(now) : keys::kNever;
    next = std::min(next, terminal::pump());
    next = std::min(next, keys::send_due(now));
    next = std::min(next, nextByte(now));
    setAlarm(next, now);
}

bool pending() {
    return keys::typing();
}

void armAttention() {
    processor = static_cast<pid_t>(syscall(SYS_gettid));
    struct sigaction action {};
    action.sa_sigaction = onAttention;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(kAttention, &action, nullptr);
    alarmTimer = clock::thread_timer(kAttention, "the keyboard's alarm");
    keyboard::set_host(pump, pending);
    // A key script's mouse steps wait for the program's mouse driver, and its keys for the
    // driver to take the mouse's reports before them.
    // The terminal's mouse reports are switched on once the program's driver listens.
    mouse::set_wake_hook([] {
        cpu::doorbell(kKeyboardIrq);
        if (mouse::reporting()) terminal::mouse_wanted();
    });
}

} // namespace

void boot() {
    armAttention();
    if (const char* script = settings().key_script) {
        ++live;
        scripted = true;
        keyscript::start(script);
        started = true;
        cpu::doorbell(kKeyboardIrq); // its first steps
    }
}

void start() {
    if (started) return;
    started = true;
    if (terminal::start()) ++live;
}

bool may_deliver() {
    return live > 0;
}
const char* why_silent() {
    return silence;
}

void add_source() {
    ++live;
}

void source_ended(const char* why) {
    silence = why;
    --live;
}

bool signal_on_input(int fd) {
    f_owner_ex owner{F_OWNER_TID, processor};
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETOWN_EX, &owner) == 0 &&
           fcntl(fd, F_SETSIG, kAttention) == 0 &&
           fcntl(fd, F_SETFL, flags | O_ASYNC | O_NONBLOCK) == 0;
}

} // namespace pc::host_keyboard
