#include "pc/firmware/rom_font.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "pc/devices/svga.h"
#include "pc/monitor/psf_font.h"

namespace pc::rom_font {
namespace {

constexpr std::uint8_t kGetFontInformation = 0x30;
constexpr std::size_t kGlyphs = 256;
constexpr std::size_t kPageBytes = 4096;
constexpr std::uintptr_t kRomStart = static_cast<std::uintptr_t>(kRomSegment) << 4 | kFont8x16At;
constexpr std::uintptr_t kRomEnd =
    (static_cast<std::uintptr_t>(kRomSegment) << 4) + kAlternatesAt + kPageBytes / 2;

// The PC's code page 437 shapes: the console's own 8 x 16 font, and code page 850 fonts (the
// same first half) for the smaller sizes.
struct RomFont {
    std::uint16_t at;
    unsigned rows;
    const char* path;
};
const RomFont kFonts[] = {
    {kFont8x16At, 16, psf_font::kDefaultPath},
    {kFont8x14At, 14, "/usr/share/consolefonts/cp850-8x14.psf.gz"},
    {kFont8x8At, 8, "/usr/share/consolefonts/cp850-8x8.psf.gz"},
};

bool built = false;

unsigned char* linear(std::uint16_t offset) {
    return reinterpret_cast<unsigned char*>((static_cast<std::uintptr_t>(kRomSegment) << 4) +
                                            offset);
}

// Writes the fonts into the ROM once; a font that cannot be read stays blank, said in one line.
void build() {
    if (built) return;
    built = true;
    auto* rom = reinterpret_cast<unsigned char*>(kRomStart);
    mprotect(rom, kRomEnd - kRomStart, PROT_READ | PROT_WRITE);
    std::memset(rom, 0, kRomEnd - kRomStart); // the alternate tables end at once: no 9-dot fixes
    for (const RomFont& font : kFonts) {
        char why[128];
        if (!psf_font::load_glyphs(font.path, font.rows, linear(font.at), why, sizeof why)) {
            std::memset(linear(font.at), 0, kGlyphs * font.rows);
            std::fprintf(stderr, "kivpc: the BIOS's 8 x %u font stays blank: %s: %s\n", font.rows,
                         font.path, why);
        }
    }
    mprotect(rom, kRomEnd - kRomStart, PROT_READ);
}

struct Answer {
    std::uint16_t at;
    unsigned rows;
};

Answer graphicsFont() {
    if (svga::mode().number == svga::kVgaGraphicsMode) return {kFont8x8At, 8};
    return {kFont8x16At, 16};
}

bool pick(std::uint8_t selector, Answer* answer) {
    constexpr std::uint16_t kUpperHalf = 128 * 8;
    switch (selector) {
    case 0x00: // int 1Fh: the upper half of the 8 x 8 font, where the BIOS points it
    case 0x04:
        *answer = {kFont8x8At + kUpperHalf, 8};
        return true;
    case 0x01: // int 43h: the graphics font of the mode in force
        *answer = graphicsFont();
        return true;
    case 0x02:
        *answer = {kFont8x14At, 14};
        return true;
    case 0x03:
        *answer = {kFont8x8At, 8};
        return true;
    case 0x05:
        *answer = {kAlternatesAt, 14};
        return true;
    case 0x06:
        *answer = {kFont8x16At, 16};
        return true;
    case 0x07:
        *answer = {kAlternatesAt, 16};
        return true;
    default:
        return false;
    }
}

// Character rows less one: the text screen's own, or as many rows of the font as fit.
std::uint8_t rowsOnScreen(unsigned font_rows) {
    const svga::Mode& m = svga::mode();
    unsigned rows = m.text ? m.height : m.height / font_rows;
    return static_cast<std::uint8_t>(rows ? rows - 1 : 0);
}

} // namespace

void character_generator(dpmi::RealModeCall& call) {
    if (static_cast<std::uint8_t>(call.eax) != kGetFontInformation) return;
    Answer answer;
    if (!pick(static_cast<std::uint8_t>(call.ebx >> 8), &answer)) return;
    build();
    call.es = kRomSegment;
    call.ebp = (call.ebp & 0xFFFF0000u) | answer.at;
    call.ecx = (call.ecx & 0xFFFF0000u) | answer.rows;
    call.edx = (call.edx & 0xFFFFFF00u) | rowsOnScreen(answer.rows);
}

} // namespace pc::rom_font
