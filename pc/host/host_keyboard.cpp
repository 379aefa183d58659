#include "pc/host/host_keyboard.h"

#include <unistd.h>

#include <atomic>

#include "pc/base/boot.h"
#include "pc/base/settings.h"
#include "pc/host/keyscript.h"
#include "pc/host/terminal.h"

namespace pc::host_keyboard {
namespace {

std::atomic<int> live{0}; // sources that may still send keys
std::atomic<const char*> silence{
    "there is no keyboard: standard input is not a terminal and KIVPC_KEYS is not set"};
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

} // namespace pc::host_keyboard
