#include "pc/host/host_keyboard.h"

#include <unistd.h>

#include <atomic>

#include "pc/host/keyscript.h"
#include "pc/base/machine.h"
#include "pc/host/terminal.h"

namespace pc::host_keyboard {
namespace {

std::atomic<int> live{0}; // sources that may still send keys
std::atomic<const char*> silence{
    "there is no keyboard: standard input is not a terminal and KIVPC_KEYS is not set"};
std::atomic<bool> waiting{false};
bool started = false;

} // namespace

void boot() {
    if (const char* script = settings().key_script) {
        ++live;
        keyscript::start(script);
        started = true;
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

void set_program_waiting(bool now) {
    waiting = now;
}
bool program_waiting() {
    return waiting;
}

} // namespace pc::host_keyboard
