// The monitor's window: SDL2 on a host thread of its own. It shows the card's picture through the
// DAC at the mode's refresh rate, redrawing only when the picture changed, and sends the window's
// keys to the keyboard controller as the PC keyboard's scan codes.
//
// Everything is drawn in software into the window's own surface: a GL driver would run C++ code
// on this thread, and that code would allocate from the engine's heap.
#include <SDL.h>

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/scanout.h"
#include "pc/host/host_keyboard.h"
#include "pc/monitor/monitor.h"
#include "pc/monitor/monitor_image.h"
#include "pc/monitor/sdl_scancodes.h"

namespace pc::monitor {
namespace {

constexpr char kTitle[] = "KIV PC";
constexpr unsigned kFirstPictureWidth = 640; // the text screen's, until the card shows one
constexpr unsigned kMaxTargetWidth = 16384;
constexpr unsigned kDefaultRefreshHz = 70;
constexpr int kOpenWait_s = 10;
constexpr int kCloseWait_ms = 1000;
constexpr int kSendRetries = 1000;

enum class Phase { opening, open, declined };

struct Shared {
    std::atomic<Phase> phase{Phase::opening};
    std::atomic<bool> stop{false};
    sem_t opened{};
    sem_t closed{};
    char why[256] = "";
};
Shared shared;

// Everything below belongs to the window's thread once it runs.
struct Window {
    SDL_Window* window = nullptr;
    SDL_Surface* shadow = nullptr; // a 32-bit copy, for a window surface of another depth
    bool typing = false;           // the window is a keyboard (no key script is set)
    bool dirty = true;             // the window must be drawn whatever the picture
    bool closing = false;
    monitor_image::Image images[2];
    int shown = 0; // which image the window shows
    unsigned* columns = nullptr;
    scanout::Picture picture;
    bool held[SDL_NUM_SCANCODES] = {};      // pressed keys whose make codes were sent
    bool swallowed[SDL_NUM_SCANCODES] = {}; // keys the monitor keeps for itself while down
};
Window w;

void sendBytes(const unsigned char* bytes, std::size_t count) {
    // As a real keyboard's buffer, a controller the program does not empty loses keys.
    for (int tries = 0; !keyboard::send(bytes, count) && tries < kSendRetries; ++tries)
        clock::sleep_ms(1);
}

void sendKey(SDL_Scancode code, bool down) {
    unsigned char bytes[sdl_scancodes::kMaxBytes];
    std::size_t n = sdl_scancodes::bytes_for(code, down, bytes);
    if (n) sendBytes(bytes, n);
}

// Keys held when the window loses the keyboard would stay down for the program forever.
void releaseHeld() {
    for (int code = 0; code < SDL_NUM_SCANCODES; ++code) {
        if (w.held[code]) sendKey(static_cast<SDL_Scancode>(code), false);
        w.held[code] = w.swallowed[code] = false;
    }
}

void toggleFullScreen() {
    bool full = SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN;
    SDL_SetWindowFullscreen(w.window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    w.dirty = true;
}

// The monitor's own keys (Alt+Enter, Ctrl+F5) never reach the program, nor do their releases.
bool monitorKey(const SDL_KeyboardEvent& key) {
    SDL_Scancode code = key.keysym.scancode;
    if (key.type == SDL_KEYUP) {
        bool mine = w.swallowed[code];
        w.swallowed[code] = false;
        return mine;
    }
    if (w.swallowed[code]) return true; // its auto-repeat
    if (code == SDL_SCANCODE_RETURN && (key.keysym.mod & KMOD_ALT)) {
        toggleFullScreen();
    } else if (code == SDL_SCANCODE_F5 && (key.keysym.mod & KMOD_CTRL)) {
        snapshot();
    } else {
        return false;
    }
    w.swallowed[code] = true;
    return true;
}

void onKey(const SDL_KeyboardEvent& key) {
    SDL_Scancode code = key.keysym.scancode;
    if (code <= SDL_SCANCODE_UNKNOWN || code >= SDL_NUM_SCANCODES) return;
    if (monitorKey(key) || !w.typing) return;
    bool down = key.type == SDL_KEYDOWN;
    if (down && key.repeat && sdl_scancodes::silent_repeat(code)) return;
    if (!down && !w.held[code]) return; // pressed before the window had the keyboard
    w.held[code] = down;
    sendKey(code, down); // a repeat sends the make code again, as the keyboard's typematic does
}

// Closing the window ends the program as Ctrl+C does, terminal handling included.
void onClose() {
    if (w.closing) return;
    w.closing = true;
    kill(getpid(), SIGINT);
}

void onEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_QUIT:
        onClose();
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        onKey(event.key);
        break;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            onClose();
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            releaseHeld();
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
            w.dirty = true;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

void present(const monitor_image::Image& image) {
    SDL_Surface* surface = SDL_GetWindowSurface(w.window);
    if (!surface) return;
    SDL_Surface* target = surface;
    if (surface->format->BytesPerPixel != 4) {
        if (!w.shadow || w.shadow->w != surface->w || w.shadow->h != surface->h) {
            SDL_FreeSurface(w.shadow);
            w.shadow = SDL_CreateRGBSurfaceWithFormat(0, surface->w, surface->h, 32,
                                                      SDL_PIXELFORMAT_XRGB8888);
            if (!w.shadow) return;
        }
        target = w.shadow;
    }
    std::uint32_t colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = SDL_MapRGB(target->format, image.palette[i][0], image.palette[i][1],
                                image.palette[i][2]);
    unsigned width = std::min(static_cast<unsigned>(target->w), kMaxTargetWidth);
    unsigned height = static_cast<unsigned>(target->h);
    monitor_image::Placement where = monitor_image::place(image.width, width, height);
    if (SDL_MUSTLOCK(target)) SDL_LockSurface(target);
    monitor_image::scale(image, where,
                         {static_cast<std::uint32_t*>(target->pixels), width, height,
                          static_cast<std::size_t>(target->pitch), colours,
                          SDL_MapRGB(target->format, 0, 0, 0)},
                         w.columns);
    if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
    if (target != surface) SDL_BlitSurface(target, nullptr, surface, nullptr);
    SDL_UpdateWindowSurface(w.window);
}

// The largest whole multiple of a picture's 4:3 size that fits the desktop with room to spare.
void fittingSize(unsigned picture_width, int* width, int* height) {
    int base = static_cast<int>(picture_width);
    SDL_Rect usable{0, 0, base, base * 3 / 4};
    SDL_GetDisplayUsableBounds(0, &usable);
    int times = std::max(1, std::min(usable.w * 9 / 10 / base, usable.h * 9 / 10 * 4 / 3 / base));
    *width = base * times;
    *height = base * times * 3 / 4;
}

// A new mode brings the window to the size that shows it best, as a monitor syncs to a new
// mode; in full screen the picture scales instead, and a size the user chooses holds until the
// next mode.
void fitWindow(unsigned picture_width) {
    if (picture_width == 0 || (SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN)) return;
    int width, height;
    fittingSize(picture_width, &width, &height);
    SDL_SetWindowSize(w.window, width, height);
    w.dirty = true;
}

// One refresh of the monitor; answers the refresh rate to keep.
unsigned refresh(std::int64_t now_ns) {
    if (!scanout::current(w.picture)) {
        if (w.dirty) {
            monitor_image::Image& blank = w.images[w.shown];
            blank.width = blank.height = 0;
            present(blank);
            w.dirty = false;
        }
        return kDefaultRefreshHz;
    }
    unsigned hz = w.picture.refresh_hz ? w.picture.refresh_hz : kDefaultRefreshHz;
    monitor_image::Image& next = w.images[1 - w.shown];
    monitor_image::render(w.picture, font(), monitor_image::blink_at(now_ns, hz), &next);
    if (next.width != w.images[w.shown].width) fitWindow(next.width);
    if (w.dirty || !monitor_image::same(next, w.images[w.shown])) {
        present(next);
        w.shown = 1 - w.shown;
        w.dirty = false;
    }
    return hz;
}

void run() {
    std::int64_t next = clock::monotonic_ns();
    unsigned hz = kDefaultRefreshHz;
    while (!shared.stop) {
        std::int64_t now = clock::monotonic_ns();
        if (now >= next) {
            hz = refresh(now);
            std::int64_t period = 1'000'000'000 / hz;
            next += period;
            if (next <= now) next = now + period; // fell behind: skip, never race to catch up
            continue;
        }
        SDL_Event event;
        int wait_ms = static_cast<int>((next - now) / 1'000'000);
        if (wait_ms > 0 ? SDL_WaitEventTimeout(&event, wait_ms) : SDL_PollEvent(&event)) {
            onEvent(event);
            while (SDL_PollEvent(&event))
                onEvent(event);
        } else if (wait_ms == 0) {
            clock::sleep_until_ns(next);
        }
    }
}

bool allocate() {
    for (auto& image : w.images) {
        image.pixels = static_cast<std::uint8_t*>(std::calloc(monitor_image::kMaxPixels, 1));
        if (!image.pixels) return false;
    }
    w.columns = static_cast<unsigned*>(std::calloc(kMaxTargetWidth, sizeof(unsigned)));
    return w.columns != nullptr;
}

bool open() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // Ctrl+C belongs to the program
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11"); // a default: SDL_VIDEODRIVER still chooses
    // A compositing desktop presents our frames in step with its own refresh: no tearing.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (!allocate()) {
        std::snprintf(shared.why, sizeof shared.why, "no memory for its pictures");
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::snprintf(shared.why, sizeof shared.why, "%s", SDL_GetError());
        SDL_Quit();
        return false;
    }
    int width, height;
    fittingSize(kFirstPictureWidth, &width, &height);
    w.window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                height, SDL_WINDOW_RESIZABLE);
    if (!w.window || !SDL_GetWindowSurface(w.window)) {
        std::snprintf(shared.why, sizeof shared.why, "%s", SDL_GetError());
        if (w.window) SDL_DestroyWindow(w.window);
        SDL_Quit();
        return false;
    }
    SDL_SetWindowMinimumSize(w.window, 160, 120);
    SDL_StopTextInput(); // keys, not text: no input method in the way
    w.typing = settings().key_script == nullptr;
    return true;
}

void close() {
    releaseHeld();
    SDL_FreeSurface(w.shadow);
    SDL_DestroyWindow(w.window);
    SDL_Quit();
}

void* thread(void*) {
    if (!open()) {
        SDL_TLSCleanup();
        shared.phase = Phase::declined;
        sem_post(&shared.opened);
        return nullptr;
    }
    shared.phase = Phase::open;
    sem_post(&shared.opened);
    run();
    close();
    SDL_TLSCleanup();
    sem_post(&shared.closed);
    return nullptr;
}

// Waits on a semaphore until an absolute deadline, through interrupts.
bool waitUntil(sem_t* semaphore, int timeout_ms) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    return retry_eintr([&] { return sem_timedwait(semaphore, &deadline); }) == 0;
}

class WindowBackend final : public Backend {
public:
    const char* name() const override { return "window"; }
    void stop() override {
        shared.stop = true;
        waitUntil(&shared.closed, kCloseWait_ms);
    }
};
WindowBackend backend;

} // namespace

Backend* window_backend() {
    sem_init(&shared.opened, 0, 0);
    sem_init(&shared.closed, 0, 0);
    start_thread(thread, nullptr);
    if (!waitUntil(&shared.opened, kOpenWait_s * 1000)) {
        shared.stop = true; // should it open after all, it closes at once
        std::fprintf(stderr, "kivpc: the display did not answer; no window\n");
        return nullptr;
    }
    if (shared.phase != Phase::open) {
        std::fprintf(stderr, "kivpc: no window (%s): running without one\n", shared.why);
        return nullptr;
    }
    if (settings().key_script == nullptr) host_keyboard::add_source();
    return &backend;
}

} // namespace pc::monitor
