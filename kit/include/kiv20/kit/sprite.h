// Transparent sprites: a pixel buffer placed with one colour (the colour key) left out, so what
// lies behind shows through.
#pragma once

#include <kiv20/kit/surface.h>

namespace kit {

// Places `sprite` with its top-left pixel at (x, y), cut off at every edge of the surface;
// sprite pixels of colour `key` (its low 8 bits) are not copied. False for an empty sprite or
// surface; true otherwise, also when nothing is visible. On the screen the visible part is
// marked for the next Blit().
bool PutSprite(const Surface& surface, sdword x, sdword y, TVBuffer& sprite, dword key);

// The same with every pixel copied: a sprite without a key.
bool PutBlock(const Surface& surface, sdword x, sdword y, TVBuffer& sprite);

// Fills a sprite from rows of characters, one pixel each: `legend` maps a character to its
// colour (the first character of the legend to colours[0], and so on); a character not in the
// legend gives `key`. The rows must be at least the sprite's width; extra rows are ignored.
void PaintSprite(TVBuffer& sprite, const char* const* rows, const char* legend,
                 const dword* colours, dword key);

} // namespace kit
