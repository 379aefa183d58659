// What the kit draws into: the screen's double buffer (the drawing then marked for the next
// Blit) or any pixel buffer.
#pragma once

#include <kiv20/tscreen.h>

namespace kit {

// A rectangle of 8-bit pixels, `width` bytes a row; an empty surface has no pixels.
struct Surface {
    unsigned char* pixels = nullptr;
    dword width = 0;
    dword height = 0;
    TScreen* screen = nullptr; // set when the pixels are the screen's double buffer

    static Surface Of(TScreen& screen);
    static Surface Of(TVBuffer& buffer);
    bool Empty() const { return pixels == nullptr || width == 0 || height == 0; }
    // Marks a rectangle for the screen's next Blit(); nothing for a plain buffer.
    void Touched(sdword x1, sdword y1, sdword x2, sdword y2) const;
};

// The part of a w x h rectangle placed at (x, y) that lies on a surface: the first visible
// column and row of the rectangle itself (skipX, skipY), where they land (x, y), and the size.
struct Clip {
    sdword x = 0, y = 0;
    dword skipX = 0, skipY = 0;
    dword width = 0, height = 0;
    bool Visible() const { return width != 0 && height != 0; }
};
Clip ClipTo(const Surface& surface, sdword x, sdword y, dword w, dword h);

} // namespace kit
