// The page's side of the machine in the browser: the functions the page's script (web/kivpc.js)
// calls on its own thread while the program runs in its worker. They share the machine's memory
// and touch only what is made to be read or fed from another thread: the card's published
// picture, the keyboard controller's queue, the mouse's and the speaker's shared state.
#include <emscripten/emscripten.h>

#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"
#include "pc/base/settings.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/mouse.h"
#include "pc/devices/scanout.h"
#include "pc/devices/speaker.h"
#include "pc/monitor/monitor.h"
#include "pc/monitor/monitor_image.h"
#include "pc/monitor/page_link.h"
#include "pc/monitor/sdl_scancodes.h"

namespace {

// What the page reads of a frame, field by field from its address (kivpc.js drawPicture).
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t serial = 0; // changes whenever the picture does
    std::uint32_t pixels = 0; // address of width * height palette indices
    std::uint8_t palette[256][3] = {};
};
static_assert(sizeof(Frame) == 16 + 768, "the page reads the frame at fixed offsets");

// The page's own buffers: nothing here allocates, for the engine owns operator new and is not
// the page's to call.
std::uint8_t framePixels[2][pc::monitor_image::kMaxPixels];
Frame frame;
pc::scanout::Picture picture;
pc::monitor_image::Image images[2];
int shown = 0;

constexpr int kUsages = 256;
bool held[kUsages] = {}; // keys the page has pressed and not yet released

// The page's mouse, as the page saw it last: packed into one word (x, y, buttons) so that the
// program's thread always takes a whole report.
std::atomic<std::uint64_t> pageMouse{0};
std::atomic<bool> mouseMoved{false};
std::atomic<std::uint32_t> toneHz{0}; // the speaker's tone, 0 while it is silent

std::uint64_t packMouse(int x, int y, int buttons) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(y)) << 16 |
           static_cast<std::uint64_t>(buttons & 7) << 32;
}

void sendKey(int usage, bool pressed) {
    unsigned char bytes[pc::sdl_scancodes::kMaxBytes];
    std::size_t count = pc::sdl_scancodes::bytes_for(usage, pressed, bytes);
    if (count == 0) return;
    pc::keyboard::send(bytes, count); // rings the keyboard's line, which wakes the machine
}

} // namespace

void pc::page_link::exchange() {
    if (mouseMoved.exchange(false)) {
        const std::uint64_t m = pageMouse.load();
        pc::mouse::send({static_cast<std::int16_t>(m & 0xFFFF),
                         static_cast<std::int16_t>((m >> 16) & 0xFFFF),
                         static_cast<std::uint8_t>((m >> 32) & 7)});
    }
    const pc::speaker::Input input = pc::speaker::input();
    const double hz = pc::speaker::sounding(input) ? pc::speaker::frequency_hz(input) : 0;
    toneHz.store(static_cast<std::uint32_t>(hz + 0.5));
}

extern "C" {

// The picture as the monitor shows it now, or null before the card shows anything.
EMSCRIPTEN_KEEPALIVE const Frame* kivweb_render() {
    if (!pc::scanout::current(picture)) return nullptr;
    const int next = 1 - shown;
    pc::monitor_image::Image& image = images[next];
    image.pixels = framePixels[next];
    const std::int64_t now_ns = static_cast<std::int64_t>(emscripten_get_now() * 1e6);
    pc::monitor_image::render(picture, pc::monitor::font(),
                              pc::monitor_image::blink_at(now_ns, picture.refresh_hz), &image);
    if (frame.serial != 0 && pc::monitor_image::same(image, images[shown])) return &frame;
    shown = next;
    frame.width = image.width;
    frame.height = image.height;
    frame.pixels = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(image.pixels));
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            frame.palette[i][c] = image.palette[i][c];
    frame.serial += 1;
    return &frame;
}

// A key of the page's keyboard, by its USB usage (KeyboardEvent.code), pressed or released; the
// browser's auto-repeat comes as more presses.
EMSCRIPTEN_KEEPALIVE void kivweb_key(int usage, int pressed) {
    // With a key script only the script types, as in a headless run.
    if (usage <= 0 || usage >= kUsages || pc::settings().key_script) return;
    held[usage] = pressed != 0;
    sendKey(usage, pressed != 0);
}

// The page lost the keyboard: every key it holds goes up, as on a focus-out in the window.
EMSCRIPTEN_KEEPALIVE void kivweb_release_keys() {
    for (int usage = 0; usage < kUsages; ++usage) {
        if (!held[usage]) continue;
        held[usage] = false;
        sendKey(usage, false);
    }
}

// The page's mouse in the picture's pixels, with its buttons (bit 0 left, 1 right, 2 middle, as
// both the page and the machine number them).
// With a key script only the script moves the mouse.
EMSCRIPTEN_KEEPALIVE void kivweb_mouse(int x, int y, int buttons) {
    if (pc::settings().key_script) return;
    pageMouse.store(packMouse(x, y, buttons)); // the page's bits are the machine's

    mouseMoved.store(true);
}

// The speaker's tone now, in Hz (0: silent), for the page's oscillator.
EMSCRIPTEN_KEEPALIVE unsigned kivweb_speaker_hz() {
    return toneHz.load();
}

// How often the program has reached a point where the machine can interrupt it.
EMSCRIPTEN_KEEPALIVE unsigned kivweb_safe_points() {
    return pc::clock::safe_points();
}

// For tests: the program waits for a key, its mouse driver listens, every key sent was taken.
EMSCRIPTEN_KEEPALIVE int kivweb_waiting_for_key() {
    return pc::keyboard::program_waiting() ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int kivweb_mouse_listening() {
    return pc::mouse::reporting() ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int kivweb_keyboard_idle() {
    return pc::keyboard::queue_empty() ? 1 : 0;
}

} // extern "C"
