// Text in the graphics modes, drawn with the BIOS's own ROM font. A program finds the font as a
// DOS program does: it asks the video BIOS (int 10h AX = 1130h, through the DPMI host) where the
// font lies in the ROM, and reads the glyphs from there.
#pragma once

#include <kiv20/kit/surface.h>

namespace kit {

// One of the BIOS's 8-pixel-wide fonts: `rows` bytes a glyph, the most significant bit the
// leftmost pixel. The 8 x 8 font lies in two halves; `upper` holds characters 128 to 255.
struct RomFont {
    const unsigned char* lower = nullptr; // characters 0 to 127 (0 to 255 when upper is null)
    const unsigned char* upper = nullptr;
    dword rows = 0;

    const unsigned char* Glyph(unsigned char c) const;
    explicit operator bool() const { return lower != nullptr; }
};

// The BIOS's 8 x `rows` font: 8, 14 or 16. An empty font when the BIOS does not answer or gives
// a pointer outside conventional memory, or for another size.
RomFont FindRomFont(dword rows);

inline constexpr dword kGlyphWidth = 8;
// As a background colour: leave the pixels behind the text as they are.
inline constexpr dword kTransparent = 0xFFFFFFFF;

// Draws `text` with its top-left corner at (x, y), cut off at the surface's edges; "~" starts a
// new line (as the engine's messages break lines) below the first, at column x again. Glyph
// pixels take `foreground`, the rest of each 8 x rows cell `background` (or nothing, with
// kTransparent). Answers the number of line breaks; on the screen the text's rectangle is
// marked for the next Blit().
dword DrawText(const Surface& surface, const RomFont& font, sdword x, sdword y, dword foreground,
               dword background, const char* text);
// The same, formatted as printf does into 2048 characters (longer text is cut).
dword PrintText(const Surface& surface, const RomFont& font, sdword x, sdword y, dword foreground,
                dword background, const char* format, ...) __attribute__((format(printf, 7, 8)));

// The width in pixels of the rectangle `text` covers: its longest line, 8 pixels a character
// (the ROM fonts are 8 pixels wide).
dword TextWidth(const char* text);
// The height in pixels of the rectangle `text` covers: its number of lines times the font's
// height.
dword TextHeight(const RomFont& font, const char* text);

} // namespace kit
