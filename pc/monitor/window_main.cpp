// kivpc-monitor: the monitor's window, a program of its own that the machine starts when there
// is a display (window_link.h says how they meet). It maps the card's video memory and shared
// page read-only, shows the displayed page through the DAC at the mode's refresh rate (redrawing
// only when the picture changed), and sends the window's keys back as the PC keyboard's scan
// codes. It ends when the machine's end of the socket closes.
//
// Everything is drawn in software into the window's own surface, which needs no GL driver on the
// display.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/devices/shared_page.h"
#include "pc/monitor/monitor_image.h"
#include "pc/monitor/psf_font.h"
#include "pc/monitor/sdl_scancodes.h"
#include "pc/monitor/speaker_wave.h"
#include "pc/monitor/window_link.h"

namespace {

namespace mi = pc::monitor_image;
using pc::window_link::Kind;
using pc::window_link::Message;

constexpr char kTitle[] = "KIV PC";
constexpr unsigned kFirstPictureWidth = 640; // the text screen's, until the card shows one
constexpr unsigned kMaxTargetWidth = 16384;
constexpr unsigned kDefaultRefreshHz = 70;
constexpr int kMinimumWidth = 160;
constexpr int kMinimumHeight = 120;

// What the card shows, as the machine shares it.
struct Card {
    const pc::shared_page::Page* page = nullptr;
    const std::uint8_t* memory = nullptr;
    std::size_t memory_bytes = 0;
    pc::psf_font::Font font;
};
Card card;

struct Window {
    SDL_Window* window = nullptr;
    SDL_Surface* shadow = nullptr; // a 32-bit copy, for a window surface of another depth
    bool typing = false;           // the window is a keyboard (no key script is set)
    bool dirty = true;             // the window must be drawn whatever the picture
    bool closing = false;
    mi::Image images[2];
    int shown = 0; // which image the window shows
    unsigned* columns = nullptr;
    pc::scanout::Picture picture;
    unsigned fitted_width = 0; // the picture width the window's size was chosen for
    bool full_screen = false;
    bool managed_full_screen = false;              // the window manager made it full screen
    SDL_Rect frame{};                              // the frame it was fitted with (left, top, sums)
    SDL_Rect windowed{};                           // the window it was before full screen
    bool held[SDL_NUM_SCANCODES] = {};             // pressed keys whose make codes were sent
    bool swallowed[SDL_NUM_SCANCODES] = {};        // keys the monitor keeps for itself while down
    std::uint8_t mouse_buttons = 0;                // as last sent
    mi::Point mouse_at{};                          // as last sent
    SDL_Scancode held_back = SDL_SCANCODE_UNKNOWN; // a Ctrl press not yet passed on
    std::int64_t held_back_until_ns = 0;
};
Window w;

// ---- The speaker ----

// The speaker plays through SDL's audio from the changes the machine stamps into the page with
// its time (the host's monotonic clock). Each buffer is drawn from those times, two buffers'
// length (6 ms) behind the present, so that a tone starts and stops where the program said,
// that much later, and lasts exactly as long.
constexpr int kAudioSamples = 128;
// Two buffers behind: a device that asks for two buffers at once still finds every change of
// the second one read.
constexpr std::int64_t kAudioBehind_ns =
    2 * 1'000'000'000ll * kAudioSamples / pc::speaker_wave::kSampleRate;

struct Audio {
    bool tried = false;
    SDL_AudioDeviceID device = 0;
    // From here on only the audio thread touches them.
    pc::speaker_wave::Player player{pc::speaker_wave::kSampleRate, kAudioBehind_ns};
    std::uint64_t seen = 0; // the newest change read from the page
};
Audio audio;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void playSpeaker(void*, Uint8* stream, int bytes) {
    pc::speaker::Change fresh[64];
    for (std::size_t n; (n = pc::shared_page::read_speaker(*card.page, audio.seen, fresh, 64)) > 0;)
        for (std::size_t i = 0; i < n; ++i) {
            audio.seen = fresh[i].sequence;
            audio.player.take(fresh[i]);
        }
    audio.player.draw(reinterpret_cast<std::int16_t*>(stream),
                      static_cast<std::size_t>(bytes) / sizeof(std::int16_t), now_ns());
}

// Whether the speaker has played a tone yet: a square wave with the speaker on. The clicks of a
// speaker switched on at a steady level (the engine's keyboard handler does so at each key)
// open no audio device.
bool toneSeen() {
    static std::uint64_t looked = 0;
    pc::speaker::Change changes[64];
    for (std::size_t n; (n = pc::shared_page::read_speaker(*card.page, looked, changes, 64)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            looked = changes[i].sequence;
            if (changes[i].input.enabled && changes[i].input.wave == pc::speaker::Wave::square)
                return true;
        }
    }
    return false;
}

// The audio device opens once the program first plays a tone: a silent program never touches
// the host's sound. Without a device the program is simply not heard.
void openAudioOnce() {
    if (audio.tried || !toneSeen()) return;
    audio.tried = true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "kivpc-monitor: no sound: %s\n", SDL_GetError());
        return;
    }
    SDL_AudioSpec want{};
    want.freq = pc::speaker_wave::kSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kAudioSamples;
    want.callback = playSpeaker;
    SDL_AudioSpec have{};
    audio.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!audio.device) {
        std::fprintf(stderr, "kivpc-monitor: no sound: %s\n", SDL_GetError());
        return;
    }
    SDL_PauseAudioDevice(audio.device, 0);
}

// ---- Talking to the machine ----

void tell(const Message& m) {
    // A machine that does not read (stopped, say) loses keys, as a keyboard's full buffer does.
    send(pc::window_link::kSocketFd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void tellKind(Kind kind) {
    Message m;
    m.kind = kind;
    tell(m);
}

void decline(const char* why) {
    Message m;
    m.kind = Kind::declined;
    std::snprintf(m.why, sizeof m.why, "%s", why);
    tell(m);
}

// True once the machine's end of the socket has closed: the program has ended.
bool machineGone() {
    pollfd p{pc::window_link::kSocketFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void sendKey(SDL_Scancode code, bool down) {
    Message m;
    m.kind = Kind::keys;
    m.count = static_cast<std::uint8_t>(pc::sdl_scancodes::bytes_for(code, down, m.bytes));
    if (m.count) tell(m);
}

// Keys held when the window loses the keyboard would stay down for the program forever.
void releaseHeld() {
    for (int code = 0; code < SDL_NUM_SCANCODES; ++code) {
        if (w.held[code]) sendKey(static_cast<SDL_Scancode>(code), false);
        w.held[code] = w.swallowed[code] = false;
    }
    w.held_back = SDL_SCANCODE_UNKNOWN; // never passed on: nothing to let go
}

// ---- The window's size and place ----

// The largest whole multiple of the picture's 4:3 size that fits the screen's usable area with
// the window's frame, centred in it; a picture too large for the screen at 1x is shown smaller.
void fit(unsigned picture_width) {
    SDL_Rect usable{0, 0, static_cast<int>(picture_width), static_cast<int>(picture_width * 3 / 4)};
    int display = std::max(0, SDL_GetWindowDisplayIndex(w.window));
    SDL_GetDisplayUsableBounds(display, &usable);
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(w.window, &top, &left, &bottom, &right) != 0)
        top = left = bottom = right = 0;
    w.frame = {left, top, left + right, top + bottom};
    int roomWidth = std::max(kMinimumWidth, usable.w - left - right);
    int roomHeight = std::max(kMinimumHeight, usable.h - top - bottom);
    mi::Placement where = mi::place(picture_width, static_cast<unsigned>(roomWidth),
                                    static_cast<unsigned>(roomHeight));
    // A whole number of 4 x 3 blocks, so that the picture placed in the window fills it exactly.
    int width = static_cast<int>(where.width / 4 * 4), height = width * 3 / 4;
    SDL_SetWindowSize(w.window, width, height);
    SDL_SetWindowPosition(w.window, usable.x + left + (roomWidth - width) / 2,
                          usable.y + top + (roomHeight - height) / 2);
    w.fitted_width = picture_width;
    w.dirty = true;
}

// True when a window manager that speaks the desktop's window protocol runs on the X display
// (or the display is not X at all): full screen is then its to do.
bool managedFullScreen() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w.window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    Display* display = info.info.x11.display;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                    XA_WINDOW, &type, &format, &items, &after, &value) == Success &&
                 type == XA_WINDOW && items == 1;
    if (value) XFree(value);
    return found;
}

// A window manager tells the frame it puts around the window only once it has the window:
// the window is fitted again with it.
bool frameChanged() {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(w.window, &top, &left, &bottom, &right) != 0) return false;
    return left != w.frame.x || top != w.frame.y || left + right != w.frame.w ||
           top + bottom != w.frame.h;
}

// Full screen and back. With no window manager to do it, the window itself covers the screen;
// either way it comes back exactly as it was, and fits a mode that came meanwhile.
void toggleFullScreen() {
    if (!w.full_screen) {
        SDL_GetWindowPosition(w.window, &w.windowed.x, &w.windowed.y);
        SDL_GetWindowSize(w.window, &w.windowed.w, &w.windowed.h);
        w.managed_full_screen = managedFullScreen();
        if (w.managed_full_screen) {
            w.full_screen = SDL_SetWindowFullscreen(w.window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
        } else {
            SDL_Rect screen{};
            SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(w.window)), &screen);
            SDL_SetWindowPosition(w.window, screen.x, screen.y);
            SDL_SetWindowSize(w.window, screen.w, screen.h);
            w.full_screen = true;
        }
    } else {
        if (w.managed_full_screen) SDL_SetWindowFullscreen(w.window, 0);
        w.full_screen = false;
        SDL_SetWindowSize(w.window, w.windowed.w, w.windowed.h);
        SDL_SetWindowPosition(w.window, w.windowed.x, w.windowed.y);
        unsigned width = w.images[w.shown].width;
        if (width && width != w.fitted_width) fit(width);
    }
    w.dirty = true;
}

// ---- Keys and events ----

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
        tellKind(Kind::snapshot); // the machine writes it, as it writes every snapshot
    } else {
        return false;
    }
    w.swallowed[code] = true;
    return true;
}

// A Ctrl press waits a moment before it reaches the program: when F5 follows, the two are the
// snapshot key, and neither reaches it. Any other key, Ctrl's release or the time passing
// passes the press on first.
constexpr std::int64_t kCtrlHoldBack_ns = 250'000'000;

void passHeldBackCtrl() {
    if (w.held_back == SDL_SCANCODE_UNKNOWN) return;
    SDL_Scancode code = w.held_back;
    w.held_back = SDL_SCANCODE_UNKNOWN;
    w.held[code] = true;
    sendKey(code, true);
}

// True when the key was taken by the held-back Ctrl: its own auto-repeat.
bool meetHeldBackCtrl(const SDL_KeyboardEvent& key) {
    if (w.held_back == SDL_SCANCODE_UNKNOWN) return false;
    SDL_Scancode code = key.keysym.scancode;
    if (key.type == SDL_KEYDOWN && code == w.held_back) return true;
    if (key.type == SDL_KEYDOWN && code == SDL_SCANCODE_F5) {
        w.held_back = SDL_SCANCODE_UNKNOWN; // never passed on, so neither is its release
        return false;
    }
    passHeldBackCtrl();
    return false;
}

void onKey(const SDL_KeyboardEvent& key) {
    SDL_Scancode code = key.keysym.scancode;
    if (code <= SDL_SCANCODE_UNKNOWN || code >= SDL_NUM_SCANCODES) return;
    if (meetHeldBackCtrl(key) || monitorKey(key) || !w.typing) return;
    bool down = key.type == SDL_KEYDOWN;
    if (down && !key.repeat && !w.held[code] &&
        (code == SDL_SCANCODE_LCTRL || code == SDL_SCANCODE_RCTRL)) {
        w.held_back = code;
        w.held_back_until_ns = now_ns() + kCtrlHoldBack_ns;
        return;
    }
    if (down && key.repeat && pc::sdl_scancodes::silent_repeat(code)) return;
    if (!down && !w.held[code]) return; // pressed before the window had the keyboard
    w.held[code] = down;
    sendKey(code, down); // a repeat sends the make code again, as the keyboard's typematic does
}

// ---- The mouse ----

void sendMouse(mi::Point at, std::uint8_t buttons) {
    if (at.x == w.mouse_at.x && at.y == w.mouse_at.y && buttons == w.mouse_buttons) return;
    w.mouse_at = at;
    w.mouse_buttons = buttons;
    Message m;
    m.kind = Kind::mouse;
    m.x = static_cast<std::int32_t>(at.x);
    m.y = static_cast<std::int32_t>(at.y);
    m.buttons = buttons;
    tell(m);
}

// The window's point as a pixel of the picture shown (text: of its 8 x 16 cells).
mi::Point pictureAt(int x, int y) {
    const mi::Image& image = w.images[w.shown];
    int width = 0, height = 0;
    SDL_GetWindowSize(w.window, &width, &height);
    mi::Placement where = mi::place(image.width, static_cast<unsigned>(std::max(width, 0)),
                                    static_cast<unsigned>(std::max(height, 0)));
    return mi::image_point(where, image.width, image.height, x, y);
}

std::uint8_t pcButtons(std::uint32_t sdl) {
    return static_cast<std::uint8_t>(((sdl & SDL_BUTTON_LMASK) ? 0b001 : 0) |
                                     ((sdl & SDL_BUTTON_RMASK) ? 0b010 : 0) |
                                     ((sdl & SDL_BUTTON_MMASK) ? 0b100 : 0));
}

void onMouseButton(const SDL_MouseButtonEvent& event) {
    if (!w.typing) return; // a key script is the mouse too
    std::uint8_t bit = pcButtons(SDL_BUTTON(event.button));
    std::uint8_t buttons = event.state == SDL_PRESSED
                               ? static_cast<std::uint8_t>(w.mouse_buttons | bit)
                               : static_cast<std::uint8_t>(w.mouse_buttons & ~bit);
    sendMouse(pictureAt(event.x, event.y), buttons);
}

// Closing the window ends the program as Ctrl+C does; the window stays until it has.
void onClose() {
    if (w.closing) return;
    w.closing = true;
    tellKind(Kind::closed);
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
    case SDL_MOUSEMOTION:
        if (w.typing)
            sendMouse(pictureAt(event.motion.x, event.motion.y), pcButtons(event.motion.state));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        onMouseButton(event.button);
        break;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            onClose();
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            releaseHeld();
            if (w.typing) sendMouse(w.mouse_at, 0); // nor may a button stay down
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

// ---- Drawing ----

void present(const mi::Image& image) {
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
    mi::Placement where = mi::place(image.width, width, height);
    if (SDL_MUSTLOCK(target)) SDL_LockSurface(target);
    mi::scale(image, where,
              {static_cast<std::uint32_t*>(target->pixels), width, height,
               static_cast<std::size_t>(target->pitch), colours,
               SDL_MapRGB(target->format, 0, 0, 0)},
              w.columns);
    if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
    if (target != surface) SDL_BlitSurface(target, nullptr, surface, nullptr);
    SDL_UpdateWindowSurface(w.window);
}

bool currentPicture(pc::scanout::Picture& out) {
    return pc::shared_page::read(*card.page, card.memory, card.memory_bytes, out);
}

// One refresh of the monitor; answers the refresh rate to keep.
unsigned refresh(std::int64_t now) {
    if (!currentPicture(w.picture)) {
        if (w.dirty) {
            mi::Image& blank = w.images[w.shown];
            blank.width = blank.height = 0;
            present(blank);
            w.dirty = false;
        }
        return kDefaultRefreshHz;
    }
    unsigned hz = w.picture.refresh_hz ? w.picture.refresh_hz : kDefaultRefreshHz;
    mi::Image& next = w.images[1 - w.shown];
    mi::render(w.picture, card.font, mi::blink_at(now, hz), &next);
    // A new mode brings the window to the size that shows it best, as a monitor syncs to a new
    // mode; in full screen the picture scales instead, and a size the user chooses holds until
    // the next mode.
    if (next.width && !w.full_screen && (next.width != w.fitted_width || frameChanged()))
        fit(next.width);
    if (w.dirty || !mi::same(next, w.images[w.shown])) {
        present(next);
        w.shown = 1 - w.shown;
        w.dirty = false;
    }
    return hz;
}

void run() {
    std::int64_t next = now_ns();
    unsigned hz = kDefaultRefreshHz;
    while (!machineGone()) {
        std::int64_t now = now_ns();
        if (w.held_back != SDL_SCANCODE_UNKNOWN && now >= w.held_back_until_ns) passHeldBackCtrl();
        if (now >= next) {
            openAudioOnce();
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
            timespec rest{0, static_cast<long>(next - now)};
            nanosleep(&rest, nullptr);
        }
    }
}

// ---- Start and end ----

const char* mapCard() {
    static char why[160];
    struct stat st {};
    if (fstat(pc::window_link::kMemoryFd, &st) != 0 || st.st_size <= 0) return "no video memory";
    card.memory_bytes = static_cast<std::size_t>(st.st_size);
    void* memory =
        mmap(nullptr, card.memory_bytes, PROT_READ, MAP_SHARED, pc::window_link::kMemoryFd, 0);
    card.page = pc::shared_page::map_read_only(pc::window_link::kPageFd);
    if (memory == MAP_FAILED || !card.page) {
        std::snprintf(why, sizeof why, "cannot map the card: %s", std::strerror(errno));
        return why;
    }
    card.memory = static_cast<const std::uint8_t*>(memory);
    if (!pc::psf_font::load(pc::psf_font::kDefaultPath, &card.font, why, sizeof why)) return why;
    for (auto& image : w.images) {
        image.pixels = static_cast<std::uint8_t*>(std::calloc(mi::kMaxPixels, 1));
        if (!image.pixels) return "no memory for its pictures";
    }
    w.columns = static_cast<unsigned*>(std::calloc(kMaxTargetWidth, sizeof(unsigned)));
    return w.columns ? nullptr : "no memory for its pictures";
}

const char* open() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11"); // a default: SDL_VIDEODRIVER still chooses
    // A compositing desktop presents our frames in step with its own refresh: no tearing.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Without a session bus named, the window library's D-Bus would launch one of its own
    // (dbus-launch, dbus-daemon) that outlives the program: name one that is not there.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return SDL_GetError();
    w.window =
        SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kFirstPictureWidth,
                         kFirstPictureWidth * 3 / 4, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (!w.window) return SDL_GetError();
    SDL_SetWindowMinimumSize(w.window, kMinimumWidth, kMinimumHeight);
    pc::scanout::Picture first;
    unsigned width = kFirstPictureWidth;
    if (currentPicture(first))
        width = first.kind == pc::scanout::Kind::text ? first.width * pc::psf_font::kGlyphWidth
                                                      : first.width;
    fit(std::min(width, mi::kMaxWidth));
    SDL_ShowWindow(w.window);
    if (!SDL_GetWindowSurface(w.window)) return SDL_GetError();
    SDL_StopTextInput(); // keys, not text: no input method in the way
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    w.typing = argc > 1 && std::strcmp(argv[1], pc::window_link::kTypingArgument) == 0;
    const char* trouble = mapCard();
    if (!trouble) trouble = open();
    if (trouble) {
        decline(trouble);
        if (w.window) SDL_DestroyWindow(w.window);
        SDL_Quit();
        return 1;
    }
    tellKind(Kind::opened);
    run();
    if (audio.device) SDL_CloseAudioDevice(audio.device);
    SDL_FreeSurface(w.shadow);
    SDL_DestroyWindow(w.window);
    SDL_Quit();
    return 0;
}
