// The character generator's fonts in the BIOS ROM, and the video BIOS function that tells a
// program where they are (int 10h AX = 1130h), as a program drawing text in a graphics mode
// finds the PC's own font.
#pragma once

#include <cstdint>

#include "pc/firmware/dpmi.h"

namespace pc::rom_font {

// Where the fonts lie: in the system ROM at F000h, each on a page of its own.
constexpr std::uint16_t kRomSegment = 0xF000;
constexpr std::uint16_t kFont8x16At = 0xA000;   // 256 glyphs of 16 rows
constexpr std::uint16_t kFont8x14At = 0xB000;   // 256 glyphs of 14 rows
constexpr std::uint16_t kFont8x8At = 0xC000;    // 256 glyphs of 8 rows; the upper half at +400h
constexpr std::uint16_t kAlternatesAt = 0xC800; // the 9-dot alternates: an empty table

// Interrupt 10h with AH = 11h (the character generator): only AL = 30h, get font information, is
// answered. BH picks the font: 0 and 4 the upper half of the 8 x 8 font, 1 the graphics font of
// the mode in force (8 x 16, or 8 x 8 in mode 13h), 2 the 8 x 14 font, 3 the 8 x 8 font, 5 and 7
// the alternate tables, 6 the 8 x 16 font. ES:BP gives the font, CX its bytes per character and
// DL the screen's character rows less one. The fonts are read from the console fonts at the
// first call, so a program that never asks pays nothing.
void character_generator(dpmi::RealModeCall& call);

} // namespace pc::rom_font
