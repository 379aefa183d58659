// The mouse, through the machine's mouse driver (int 33h): where it is, which buttons are held,
// and every press, release and move in order, recorded by the driver's event handler, so a click
// made between two frames (pressed and released before the game looks) is never lost.
#pragma once

#include <kiv20/kiv20.h>
#include <kiv20/tvbuffer.h>

namespace kit {

// The buttons, as bits of Buttons() and MouseEvent::buttons.
constexpr dword kMouseLeft = 0b001;
constexpr dword kMouseRight = 0b010;
constexpr dword kMouseMiddle = 0b100;

// One move or click of the mouse, as the queue recorded it.
struct MouseEvent {
    sdword x = 0, y = 0; // where the mouse was, in screen pixels
    dword buttons = 0;   // the buttons held just after it
    dword pressed = 0;   // the buttons that went down in it
    dword released = 0;  // and those that came up
    bool moved = false;
};

// Resets the mouse driver, gives it the screen's size as its range and installs the event
// handler; a program has one mouse at a time. Make it once the video mode is set (the driver
// counts in the mode's pixels from its reset on).
class TMouse {
public:
    static constexpr dword kCapacity = 256;

    TMouse(sdword width, sdword height);
    ~TMouse(); // the driver reset again: its handler gone
    TMouse(const TMouse&) = delete;
    TMouse& operator=(const TMouse&) = delete;

    bool Installed() const { return installed; } // false: no mouse driver, or a second mouse

    sdword X() const;
    sdword Y() const;
    dword Buttons() const;
    bool Held(dword button) const { return (Buttons() & button) != 0; }
    // Presses of `button` followed by its release since the previous call (or since the mouse
    // was made), however quick.
    dword Clicks(dword button);

    // The oldest event not yet taken; false when there is none.
    bool Pop(MouseEvent* event);
    bool Empty() const;
    void Clear();
    // Events dropped because kCapacity waited, since the mouse was made.
    dword Lost() const;

    // Moves the mouse (int 33h function 04h) to x, y.
    void MoveTo(sdword x, sdword y);

private:
    bool installed = false;
};

// The event handler, as the driver holds it while a mouse is installed.
void Mouse_Handler(const REGS* registers);

} // namespace kit
