#include <kiv20/kit/mouse.h>

#include <cstdint>

namespace kit {
namespace {

constexpr unsigned kMouseInterrupt = 0x33;
constexpr dword kReset = 0x00, kPosition = 0x03, kSetPosition = 0x04, kRangeX = 0x07,
                kRangeY = 0x08;
constexpr dword kSetHandler = 0x0C;
constexpr dword kDriverPresent = 0xFFFF;
constexpr dword kEveryEvent = 0x7F; // a move, and each button's press and release
constexpr dword kMoved = 0x01;
constexpr dword kButtons = 3;

// Shared with Mouse_Handler: the handler writes `head`, the slots and the state, the
// foreground `tail` and the click counts it has taken.
MouseEvent slots[TMouse::kCapacity];
volatile dword head = 0; // events written, ever
volatile dword tail = 0; // events taken, ever
volatile dword lost = 0;
volatile sdword atX = 0, atY = 0;
volatile dword held = 0;
volatile dword clicks[kButtons] = {}; // releases after a press, ever
dword clicksTaken[kButtons] = {};
TMouse* theMouse = nullptr;

// The button bits of an event's mask: presses at odd bits, releases at the even ones above.
dword ButtonsIn(dword events, dword first) {
    dword buttons = 0;
    for (dword b = 0; b < kButtons; ++b)
        if (events & (1u << (first + 2 * b))) buttons |= 1u << b;
    return buttons;
}

REGS Call(dword function, dword cx = 0, dword dx = 0) {
    REGS regs{};
    regs.x.eax = function;
    regs.x.ecx = cx;
    regs.x.edx = dx;
    int386(kMouseInterrupt, &regs, &regs);
    return regs;
}

} // namespace

void Mouse_Handler(const REGS* registers) {
    dword events = registers->w.ax;
    MouseEvent e;
    e.x = registers->w.cx;
    e.y = registers->w.dx;
    e.buttons = registers->w.bx;
    e.pressed = ButtonsIn(events, 1);
    e.released = ButtonsIn(events, 2);
    e.moved = (events & kMoved) != 0;
    atX = e.x;
    atY = e.y;
    held = e.buttons;
    for (dword b = 0; b < kButtons; ++b)
        if (e.released & (1u << b)) clicks[b] = clicks[b] + 1;
    if (head - tail >= TMouse::kCapacity) {
        lost = lost + 1;
        return;
    }
    slots[head % TMouse::kCapacity] = e;
    head = head + 1;
}

TMouse::TMouse(sdword width, sdword height) {
    if (theMouse) return;
    // No event may come between the reset and the handler: it would be seen by neither.
    _disable();
    REGS regs = Call(kReset);
    if (regs.w.ax != kDriverPresent) {
        _enable();
        return;
    }
    Call(kRangeX, 0, static_cast<dword>(width - 1));
    Call(kRangeY, 0, static_cast<dword>(height - 1));
    head = 0;
    tail = 0;
    lost = 0;
    for (dword b = 0; b < kButtons; ++b) {
        clicks[b] = 0;
        clicksTaken[b] = 0;
    }
    Call(kSetPosition, static_cast<dword>(width / 2), static_cast<dword>(height / 2));
    regs = Call(kPosition);
    atX = regs.w.cx;
    atY = regs.w.dx;
    held = regs.w.bx;
    SREGS sregs{};
    segread(&sregs);
    sregs.es = sregs.cs;
    regs.x.eax = kSetHandler;
    regs.x.ecx = kEveryEvent;
    regs.x.edx = static_cast<dword>(reinterpret_cast<std::uintptr_t>(&Mouse_Handler));
    int386x(kMouseInterrupt, &regs, &regs, &sregs);
    _enable();
    theMouse = this;
    installed = true;
}

TMouse::~TMouse() {
    if (!installed) return;
    Call(kReset);
    theMouse = nullptr;
}

sdword TMouse::X() const {
    return atX;
}
sdword TMouse::Y() const {
    return atY;
}
dword TMouse::Buttons() const {
    return held;
}

dword TMouse::Clicks(dword button) {
    dword total = 0;
    for (dword b = 0; b < kButtons; ++b) {
        if (!(button & (1u << b))) continue;
        dword now = clicks[b];
        total += now - clicksTaken[b];
        clicksTaken[b] = now;
    }
    return total;
}

bool TMouse::Pop(MouseEvent* event) {
    if (!installed || tail == head) return false;
    *event = slots[tail % kCapacity];
    tail = tail + 1;
    return true;
}

bool TMouse::Empty() const {
    return !installed || tail == head;
}

void TMouse::Clear() {
    tail = head;
}

dword TMouse::Lost() const {
    return lost;
}

void TMouse::MoveTo(sdword x, sdword y) {
    if (!installed) return;
    Call(kSetPosition, static_cast<dword>(x), static_cast<dword>(y));
    REGS regs = Call(kPosition);
    _disable();
    atX = regs.w.cx;
    atY = regs.w.dx;
    _enable();
}

} // namespace kit
