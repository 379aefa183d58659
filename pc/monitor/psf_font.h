// The text screen's font: an 8 x 16 PC console font read from a PSF file (version 1 or 2,
// gzip-compressed or not), its first 256 glyphs taken in code page order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::psf_font {

constexpr unsigned kGlyphWidth = 8;
constexpr unsigned kGlyphHeight = 16;
constexpr unsigned kGlyphs = 256;

// Row r of glyph g is glyphs[g][r]; its most significant bit is the leftmost pixel.
struct Font {
    std::uint8_t glyphs[kGlyphs][kGlyphHeight] = {};
};

// The console font the monitor uses (console-data's PC font, code page 437 layout).
extern const char* const kDefaultPath;

// Reads the font at `path`. False, with a short reason in `why`, for a missing or unreadable
// file, one that is not PSF, or one whose glyphs are not 8 x 16 or fewer than 256.
bool load(const char* path, Font* font, char* why, std::size_t why_size);

// The first 256 glyphs of an 8-pixel-wide font of `height` rows into glyphs[256 * height], row
// by row; false as load says, or when the glyphs are of another height.
bool load_glyphs(const char* path, unsigned height, std::uint8_t* glyphs, char* why,
                 std::size_t why_size);

} // namespace pc::psf_font
