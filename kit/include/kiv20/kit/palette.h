// The palette: the card's 256 colour registers (the DAC), set and read through its ports, and
// fades from the colours in force to others.
#pragma once

#include <kiv20/kiv20.h>

namespace kit {

// A colour register's red, green and blue, each 0 to 63 (the DAC keeps six bits of each).
struct Rgb {
    unsigned char red = 0;
    unsigned char green = 0;
    unsigned char blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr dword kPaletteSize = 256;

// Registers first to first + count - 1 from colours; a range past register 255 is cut there.
// Values above 63 keep their low six bits, as the DAC does.
void SetPalette(dword first, dword count, const Rgb* colours);
// Reads registers first to first + count - 1 into colours, cut at register 255 in the same way.
void GetPalette(dword first, dword count, Rgb* colours);
void SetColour(dword index, Rgb colour);
Rgb GetColour(dword index);

// The colours `step` of `steps` of the way from `from` to `to` (step 0 gives from, step >= steps
// gives to), each component rounded to the nearest value.
void BlendPalette(const Rgb* from, const Rgb* to, dword count, dword step, dword steps, Rgb* out);

// A fade of registers first to first + count - 1 from the colours they hold when it is made to
// `target`, in `steps` steps (0 is taken as 1): one Step() a frame, so a game's loop goes on
// while it runs.
class TFade {
public:
    TFade(dword first, dword count, const Rgb* target, dword steps);
    // Writes the next step to the DAC; false once the target is reached (and written).
    bool Step();
    bool Done() const { return step >= steps; }

private:
    dword first;
    dword count;
    dword steps;
    dword step = 0;
    Rgb from[kPaletteSize];
    Rgb to[kPaletteSize];
};

// A whole fade at once, one step at each vertical retrace.
void FadeTo(dword first, dword count, const Rgb* target, dword steps);
// Waits for the start of the next vertical retrace (VGA input status, port 3DAh).
void WaitForRetrace();

} // namespace kit
