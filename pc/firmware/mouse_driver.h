// The mouse driver on interrupt 33h, as a DOS mouse driver answers it: reset and status (00h,
// 21h), the cursor's show count (01h, 02h), position and buttons (03h, 04h), press and release
// counts (05h, 06h), ranges (07h, 08h), motion counters (0Bh), the event handler (0Ch) and the
// mickey ratio (0Fh), from protected mode (int386) and from real mode (DPMI 0300h, all but the
// event handler, which it cannot call in real mode). It takes the mouse's reports on IRQ 4 and
// keeps its position in the virtual screen of the mode: the mode's pixels, 640 wide in 320-pixel
// modes, and cells of 8 x 8 in text modes.
#pragma once

#include "pc/dos.h"

namespace pc::mouse_driver {

constexpr unsigned kVector = 0x33;

void init();     // takes interrupt 33h and the mouse's IRQ vector (needs the mouse and DPMI)
void reset();    // as before the program's first call: no handler, the cursor hidden
void shutdown(); // the vectors left alone; the mouse stops reporting

// One call of interrupt 33h, as int386 makes it.
void call(REGS& registers, SREGS& segments);

// The driver's handler of the mouse's IRQ, as its vector holds it.
void interrupt();

// The cursor is shown (its show count is 0). In text modes the driver draws it itself, its cell's
// colours inverted; in graphics modes it draws none.
bool cursor_shown();

} // namespace pc::mouse_driver
