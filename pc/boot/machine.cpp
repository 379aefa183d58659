#include "pc/base/machine.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/firmware/bios.h"
#include "pc/devices/card_profiles.h"
#include "pc/devices/cpu.h"
#include "pc/firmware/dosheap.h"
#include "pc/firmware/dpmi.h"
#include "pc/host/host_keyboard.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/memory.h"
#include "pc/monitor/monitor.h"
#include "pc/devices/pic.h"
#include "pc/devices/pit.h"
#include "pc/devices/svga.h"
#include "pc/host/terminal.h"
#include "pc/firmware/vesa_bios.h"

namespace pc {
namespace {

enum class State { off, booting, up };
State state = State::off;
Settings current;
std::atomic<bool> ending{false};

std::size_t ramSetting() {
    const char* text = std::getenv("KIVPC_RAM");
    if (!text || !*text) return current.ram_mb;
    char* end = nullptr;
    unsigned long mb = std::strtoul(text, &end, 10);
    if (*end || mb < 1 || mb > memory::kMaxRamMb)
        fail(1, "KIVPC_RAM must be a whole number of megabytes from 1 to %zu, not '%s'",
             memory::kMaxRamMb, text);
    return mb;
}

bool displaySetting() {
    const char* text = std::getenv("KIVPC_DISPLAY");
    if (!text || !*text) {
        const char* display = std::getenv("DISPLAY");
        return display && *display;
    }
    if (std::strcmp(text, "window") == 0) return true;
    if (std::strcmp(text, "none") == 0) return false;
    fail(1, "KIVPC_DISPLAY must be 'window' or 'none', not '%s'", text);
}

// KIVPC_CARD names a card profile; "list" shows them all and ends the program.
const card_profiles::Profile* cardSetting() {
    std::size_t count = 0;
    const card_profiles::Profile* profiles = card_profiles::all(&count);
    const char* text = std::getenv("KIVPC_CARD");
    if (!text || !*text) return &profiles[0];
    if (std::strcmp(text, "list") == 0) {
        for (std::size_t i = 0; i < count; ++i)
            std::printf("%-18s %s\n", profiles[i].name, profiles[i].summary);
        std::fflush(stdout);
        std::_Exit(0); // nothing of the program has run: nothing to tidy
    }
    if (const card_profiles::Profile* p = card_profiles::find(text)) return p;
    fail(1, "KIVPC_CARD: there is no card profile '%s' (KIVPC_CARD=list shows them)", text);
}

void readSettings() {
    current.ram_mb = ramSetting();
    const char* keys = std::getenv("KIVPC_KEYS");
    current.key_script = keys && *keys ? keys : nullptr;
    current.display_window = displaySetting();
    const char* snapshots = std::getenv("KIVPC_SNAPSHOT");
    current.snapshot_dir = snapshots && *snapshots ? snapshots : nullptr;
    current.card = cardSetting();
}

// Runs after the memory manager and every other global are gone: the machine is the first
// thing up and the last thing down.
void shutdown() {
    ending = true;
    monitor::stop();
    terminal::restore();
}

} // namespace

void boot() {
    if (state != State::off) return;
    state = State::booting;
    readSettings();
    memory::map(current.ram_mb);
    dosheap::init(memory::extended_base(), memory::extended_size());
    dpmi::init();
    svga::init(*current.card);
    vesa_bios::init();
    cpu::init();
    pic::init();
    keyboard::init();
    bios::init();
    cpu::seal_vectors();
    pit::init();
    std::atexit(shutdown);
    state = State::up;
    host_keyboard::boot();
    monitor::start();
}

const Settings& settings() {
    return current;
}
bool shutting_down() {
    return ending;
}

void fail(int status, const char* format, ...) {
    terminal::restore();
    std::fflush(stdout);
    std::fputs("kivpc: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(status);
}

void start_thread(void* (*body)(void*), void* argument) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, body, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error) fail(1, "cannot start a host thread: %s", std::strerror(error));
    pthread_detach(thread);
}

} // namespace pc
