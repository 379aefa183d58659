#include "pc/firmware/mouse_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pc/devices/cpu.h"
#include "pc/devices/mouse.h"
#include "pc/devices/svga.h"
#include "pc/firmware/dpmi.h"

namespace pc::mouse_driver {
namespace {

constexpr unsigned kPicCommand = 0x20;
constexpr unsigned kEoi = 0x20;
constexpr unsigned kButtons = 3;
constexpr std::uint16_t kInstalled = 0xFFFF;
constexpr std::uint16_t kTwoButtons = 2;
constexpr std::uint16_t kDefaultMickeysX = 8; // mickeys per 8 pixels
constexpr std::uint16_t kDefaultMickeysY = 16;

enum Function : std::uint16_t {
    kReset = 0x00,
    kShow = 0x01,
    kHide = 0x02,
    kPosition = 0x03,
    kSetPosition = 0x04,
    kPresses = 0x05,
    kReleases = 0x06,
    kRangeX = 0x07,
    kRangeY = 0x08,
    kMotion = 0x0B,
    kSetHandler = 0x0C,
    kSetRatio = 0x0F,
    kSoftwareReset = 0x21,
};

// The event bits of the handler's call mask and of AX when it is called: bit 0 a move, then a
// press and a release bit for each button in turn.
constexpr std::uint16_t kMoved = 0b000'0001;
std::uint16_t buttonEvent(unsigned button, bool pressed) {
    return static_cast<std::uint16_t>(1u << (1 + 2 * button + (pressed ? 0 : 1)));
}

struct Counter {
    std::uint16_t count = 0;
    std::int32_t x = 0, y = 0; // where the button was at the last one
};

struct Axis {
    std::int32_t low = 0, high = 0; // the range
    std::int32_t at = 0;            // the position
    std::int32_t host = 0;          // the host pointer's last place, in virtual units
    std::int32_t remainder = 0;     // of the mickeys, in eighths
    std::int16_t motion = 0;        // mickeys since the program last read them (0Bh)
    std::int16_t total = 0;         // mickeys ever, as the handler gets them
    std::uint16_t ratio = 8;        // mickeys per 8 virtual units
};

// The text mode's cursor, drawn as a DOS driver draws it: the cell's colours inverted (the
// default screen and cursor masks, 77FFh and 7700h), and its own colours put back when it moves
// or hides.
constexpr std::uintptr_t kTextScreen = 0xB8000;
constexpr std::uint8_t kCursorInvert = 0x77;

struct TextCursor {
    bool drawn = false;
    std::uint16_t mode = 0;
    std::size_t cell = 0;
    std::uint8_t saved = 0;
};

struct Driver {
    Axis x, y;
    std::uint8_t buttons = 0;
    int show_count = -1; // the cursor shows at 0
    Counter presses[kButtons], releases[kButtons];
    std::uint16_t mask = 0;
    MouseEventHandler handler = nullptr;
    bool host_seen = false; // the host pointer's place is known
};
Driver driver;
TextCursor textCursor;

volatile std::uint8_t* attributeOf(std::size_t cell) {
    return reinterpret_cast<volatile std::uint8_t*>(kTextScreen + cell * 2 + 1);
}

void hideTextCursor() {
    // A mode set since it was drawn has cleared the screen: nothing to put back.
    if (textCursor.drawn && svga::mode().number == textCursor.mode)
        *attributeOf(textCursor.cell) = textCursor.saved;
    textCursor.drawn = false;
}

// Puts the text cursor where the mouse is now, when it is shown in a text mode.
void placeTextCursor() {
    hideTextCursor();
    const svga::Mode& mode = svga::mode();
    if (driver.show_count != 0 || !mode.text) return;
    std::size_t cell = static_cast<std::size_t>(driver.y.at / 8) * mode.width +
                       static_cast<std::size_t>(driver.x.at / 8);
    if (cell >= std::size_t{mode.width} * mode.height) return;
    textCursor = {true, mode.number, cell, *attributeOf(cell)};
    *attributeOf(cell) = static_cast<std::uint8_t>(textCursor.saved ^ kCursorInvert);
}

// The virtual screen of the mode in force, and the step of positions in it.
struct Screen {
    std::int32_t width, height, step;
    std::int32_t scale_x, divide_y; // from the picture's pixels to virtual units
};

Screen screenNow() {
    const svga::Mode& mode = svga::mode();
    if (mode.text) return {mode.width * 8, mode.height * 8, 8, 1, 2};
    if (mode.width <= 320) return {mode.width * 2, mode.height, 1, 2, 1};
    return {mode.width, mode.height, 1, 1, 1};
}

std::int32_t snap(std::int32_t value, std::int32_t step) {
    return value / step * step;
}

void place(Axis& axis, std::int32_t value, std::int32_t step) {
    axis.at = snap(std::clamp(value, axis.low, axis.high), step);
}

void setRange(Axis& axis, std::int32_t a, std::int32_t b, std::int32_t step) {
    axis.low = std::min(a, b);
    axis.high = std::max(a, b);
    place(axis, axis.at, step);
}

// Moves the axis to the host pointer's new place, counting the mickeys a mouse moved that far
// would have counted.
std::int32_t follow(Axis& axis, std::int32_t host, std::int32_t step) {
    std::int32_t eighths = (host - axis.host) * axis.ratio + axis.remainder;
    std::int32_t mickeys = eighths / 8;
    axis.remainder = eighths % 8;
    axis.host = host;
    axis.motion = static_cast<std::int16_t>(axis.motion + mickeys);
    axis.total = static_cast<std::int16_t>(axis.total + mickeys);
    place(axis, host, step);
    return mickeys;
}

void resetState() {
    Screen screen = screenNow();
    std::uint8_t held = driver.buttons;
    bool seen = driver.host_seen;
    Axis hostX = driver.x, hostY = driver.y;
    driver = Driver{};
    driver.buttons = held; // the buttons stay as the mouse holds them
    driver.host_seen = seen;
    driver.x.host = hostX.host;
    driver.y.host = hostY.host;
    driver.x.ratio = kDefaultMickeysX;
    driver.y.ratio = kDefaultMickeysY;
    driver.x.high = screen.width - 1;
    driver.y.high = screen.height - 1;
    driver.x.at = snap(screen.width / 2, screen.step);
    driver.y.at = snap(screen.height / 2, screen.step);
}

void callHandler(std::uint16_t events) {
    if (!driver.handler || !(events & driver.mask)) return;
    REGS r{};
    r.x.eax = events;
    r.x.ebx = driver.buttons;
    r.x.ecx = static_cast<std::uint16_t>(driver.x.at);
    r.x.edx = static_cast<std::uint16_t>(driver.y.at);
    r.x.esi = static_cast<std::uint16_t>(driver.x.total);
    r.x.edi = static_cast<std::uint16_t>(driver.y.total);
    driver.handler(&r);
}

void take(const mouse::Report& report) {
    Screen screen = screenNow();
    std::int32_t hostX = report.x * screen.scale_x;
    std::int32_t hostY = report.y / screen.divide_y;
    std::uint16_t events = 0;
    if (!driver.host_seen) {
        // The first report only tells where the pointer is: the mouse has counted nothing.
        driver.host_seen = true;
        driver.x.host = hostX;
        driver.y.host = hostY;
        place(driver.x, hostX, screen.step);
        place(driver.y, hostY, screen.step);
        events |= kMoved;
    } else if (hostX != driver.x.host || hostY != driver.y.host) {
        follow(driver.x, hostX, screen.step);
        follow(driver.y, hostY, screen.step);
        events |= kMoved;
    }
    for (unsigned b = 0; b < kButtons; ++b) {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << b);
        if ((report.buttons & bit) == (driver.buttons & bit)) continue;
        bool pressed = report.buttons & bit;
        Counter& counter = pressed ? driver.presses[b] : driver.releases[b];
        counter.count = static_cast<std::uint16_t>(counter.count + 1);
        counter.x = driver.x.at;
        counter.y = driver.y.at;
        events |= buttonEvent(b, pressed);
    }
    driver.buttons = report.buttons & 0b111;
    if (events & kMoved) placeTextCursor();
    if (events) callHandler(events);
}

void answerCounter(REGS& r, Counter* counters) {
    std::uint16_t button = r.w.bx;
    r.w.ax = driver.buttons;
    if (button >= kButtons) {
        r.w.bx = r.w.cx = r.w.dx = 0;
        return;
    }
    Counter& c = counters[button];
    r.w.bx = c.count;
    r.w.cx = static_cast<std::uint16_t>(c.x);
    r.w.dx = static_cast<std::uint16_t>(c.y);
    c.count = 0;
}

std::int32_t signedWord(std::uint16_t value) {
    return static_cast<std::int16_t>(value);
}

} // namespace

void call(REGS& r, SREGS& s) {
    Screen screen = screenNow();
    const std::uint16_t function = r.w.ax;
    switch (function) {
    case kReset:
    case kSoftwareReset:
        resetState();
        mouse::set_reporting(true);
        r.w.ax = kInstalled;
        r.w.bx = kTwoButtons;
        break;
    case kShow:
        if (driver.show_count < 0) ++driver.show_count;
        break;
    case kHide:
        --driver.show_count;
        break;
    case kPosition:
        r.w.bx = driver.buttons;
        r.w.cx = static_cast<std::uint16_t>(driver.x.at);
        r.w.dx = static_cast<std::uint16_t>(driver.y.at);
        break;
    case kSetPosition:
        place(driver.x, signedWord(r.w.cx), screen.step);
        place(driver.y, signedWord(r.w.dx), screen.step);
        break;
    case kPresses:
        answerCounter(r, driver.presses);
        break;
    case kReleases:
        answerCounter(r, driver.releases);
        break;
    case kRangeX:
        setRange(driver.x, signedWord(r.w.cx), signedWord(r.w.dx), screen.step);
        break;
    case kRangeY:
        setRange(driver.y, signedWord(r.w.cx), signedWord(r.w.dx), screen.step);
        break;
    case kMotion:
        r.w.cx = static_cast<std::uint16_t>(driver.x.motion);
        r.w.dx = static_cast<std::uint16_t>(driver.y.motion);
        driver.x.motion = driver.y.motion = 0;
        break;
    case kSetHandler: {
        // ES:EDX: EDX a linear address when ES is one of the flat selectors (base 0).
        bool flat = s.es == dpmi::kCodeSelector || s.es == dpmi::kDataSelector;
        bool given = r.w.cx != 0 && r.x.edx != 0 && flat;
        driver.mask = given ? r.w.cx : 0;
        driver.handler =
            given ? reinterpret_cast<MouseEventHandler>(static_cast<std::uintptr_t>(r.x.edx))
                  : nullptr;
        break;
    }
    case kSetRatio:
        if (r.w.cx) driver.x.ratio = r.w.cx;
        if (r.w.dx) driver.y.ratio = r.w.dx;
        break;
    default:
        break; // not a function of this driver: the registers come back as they went
    }
    // The cursor is drawn again only when it shows, hides or moves: a cell the program wrote
    // meanwhile keeps what it wrote until then.
    switch (function) {
    case kReset:
    case kSoftwareReset:
    case kShow:
    case kHide:
    case kSetPosition:
    case kRangeX:
    case kRangeY:
        placeTextCursor();
        break;
    default:
        break;
    }
}

namespace {

// The driver reached in real mode (DPMI 0300h): the same functions on the real-mode registers,
// but for the event handler, whose real-mode address the driver cannot call here (it is left
// as it was).
void realModeCall(dpmi::RealModeCall& call) {
    if ((call.eax & 0xFFFF) == kSetHandler) return;
    REGS r{};
    r.x.eax = call.eax;
    r.x.ebx = call.ebx;
    r.x.ecx = call.ecx;
    r.x.edx = call.edx;
    SREGS s{};
    s.es = call.es;
    mouse_driver::call(r, s);
    call.eax = (call.eax & 0xFFFF0000) | r.w.ax;
    call.ebx = (call.ebx & 0xFFFF0000) | r.w.bx;
    call.ecx = (call.ecx & 0xFFFF0000) | r.w.cx;
    call.edx = (call.edx & 0xFFFF0000) | r.w.dx;
}

} // namespace

void interrupt() {
    mouse::Report report;
    while (mouse::take(&report))
        take(report);
    outp(kPicCommand, kEoi);
}

bool cursor_shown() {
    return driver.show_count == 0;
}

void init() {
    dpmi::set_protected_mode_service(kVector, call);
    dpmi::set_real_mode_service(kVector, realModeCall);
    cpu::set_vector(cpu::kFirstIrqVector + mouse::kIrq, interrupt);
}

void reset() {
    cpu::IrqGuard guard;
    hideTextCursor();
    driver = Driver{};
    mouse::set_reporting(false);
}

void shutdown() {
    reset();
    dpmi::set_protected_mode_service(kVector, nullptr);
    dpmi::set_real_mode_service(kVector, nullptr);
}

} // namespace pc::mouse_driver
