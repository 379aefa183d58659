// Brings the machine up, part by part from the bottom, the first time the program touches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/boot/boot.h"
#include "pc/devices/card_profiles.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/memory.h"
#include "pc/devices/mouse.h"
#include "pc/devices/pic.h"
#include "pc/devices/pit.h"
#include "pc/devices/ppi.h"
#include "pc/devices/speaker.h"
#include "pc/devices/svga.h"
#include "pc/firmware/bios.h"
#include "pc/firmware/dosheap.h"
#include "pc/firmware/dpmi.h"
#include "pc/firmware/mouse_driver.h"
#include "pc/firmware/vesa_bios.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/terminal.h"
#include "pc/monitor/monitor.h"

namespace pc {
namespace {

enum class State { off, booting, up };
State state = State::off;

// KIVPC_CARD names a card profile; "list" shows them all and ends the program.
const card_profiles::Profile& chosenCard() {
    std::size_t count = 0;
    const card_profiles::Profile* profiles = card_profiles::all(&count);
    const char* name = settings().card_name;
    if (!name) return profiles[0];
    if (std::strcmp(name, "list") == 0) {
        for (std::size_t i = 0; i < count; ++i)
            std::printf("%-18s %s\n", profiles[i].name, profiles[i].summary);
        std::fflush(stdout);
        std::_Exit(0); // nothing of the program has run: nothing to tidy
    }
    if (const card_profiles::Profile* p = card_profiles::find(name)) return *p;
    fail(1, "KIVPC_CARD: there is no card profile '%s' (KIVPC_CARD=list shows them)", name);
}

// Runs after the memory manager and every other global are gone: the machine is the first
// thing up and the last thing down. The devices stop in the reverse order of their start, once
// the monitor has its last picture and the terminal is itself again. Memory stays mapped: the
// leak checker, which runs after every exit handler, looks through it for host pointers that
// objects on the engine's heap still hold, and the host takes it back with the process anyway.
void shutdown() {
    begin_shutdown();
    monitor::stop();
#if !defined(__EMSCRIPTEN__) // the browser has no terminal to put back
    terminal::restore();
#endif
    ppi::shutdown();
    speaker::shutdown();
    pit::shutdown();
    mouse::shutdown();
    keyboard::shutdown();
    pic::shutdown();
    cpu::shutdown();
    svga::shutdown();
}

} // namespace

void boot() {
    if (state != State::off) return;
    state = State::booting;
    read_settings(memory::kMaxRamMb);
    const card_profiles::Profile& card = chosenCard();
    memory::map(settings().ram_mb);
    dosheap::init(memory::extended_base(), memory::extended_size());
    dpmi::init();
    svga::init(card);
    vesa_bios::init();
    cpu::init();
    pic::init();
    keyboard::init();
    mouse::init();
    bios::init();
    mouse_driver::init();
    cpu::seal_vectors();
    pit::init();
    speaker::init();
    ppi::init();
    std::atexit(shutdown);
    state = State::up;
    host_keyboard::boot();
    monitor::start();
}

} // namespace pc

void _dos_terminate(int status) {
    if (pc::state == pc::State::up) pc::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
}
