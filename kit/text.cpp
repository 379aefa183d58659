#include <kiv20/kit/text.h>

#include <cstdarg>
#include <cstdio>

#include <kiv20/realmode.h>

namespace kit {
namespace {

constexpr unsigned kVideoInterrupt = 0x10;
constexpr unsigned short kGetFontInformation = 0x1130;
constexpr std::uintptr_t kConventionalEnd = 0x100000;
constexpr char kLineBreak = '~';
constexpr std::size_t kWorkArea = 2048;

// BH of function 1130h for each font.
constexpr unsigned char kFont8x8 = 0x03;
constexpr unsigned char kFont8x8Upper = 0x04;
constexpr unsigned char kFont8x14 = 0x02;
constexpr unsigned char kFont8x16 = 0x06;

// Asks the BIOS for one font pointer; null when it does not say where, or says nonsense.
const unsigned char* AskBios(unsigned char selector, dword rows) {
    REGS regs{};
    SREGS sregs{};
    regs.w.ax = kGetFontInformation;
    regs.h.bh = selector;
    RM_int86x(kVideoInterrupt, &regs, &regs, &sregs);
    // The pointer comes back in ES:BP, and the real-mode call block is where BP is kept.
    std::uintptr_t at = (static_cast<std::uintptr_t>(sregs.es) << 4) + (RMI.EBP & 0xFFFF);
    if (regs.w.cx != rows || sregs.es == 0 || at + 128 * rows > kConventionalEnd) return nullptr;
    return reinterpret_cast<const unsigned char*>(at);
}

} // namespace

const unsigned char* RomFont::Glyph(unsigned char c) const {
    if (upper && c >= 128) return upper + (c - 128) * rows;
    return lower + c * rows;
}

RomFont FindRomFont(dword rows) {
    RomFont font;
    switch (rows) {
    case 8:
        font.lower = AskBios(kFont8x8, rows);
        font.upper = AskBios(kFont8x8Upper, rows);
        if (!font.upper) font.lower = nullptr;
        break;
    case 14:
        font.lower = AskBios(kFont8x14, rows);
        break;
    case 16:
        font.lower = AskBios(kFont8x16, rows);
        break;
    default:
        break;
    }
    font.rows = font.lower ? rows : 0;
    return font;
}

namespace {

void DrawGlyph(const Surface& s, const RomFont& font, sdword x, sdword y, unsigned char c,
               dword foreground, dword background) {
    Clip clip = ClipTo(s, x, y, kGlyphWidth, font.rows);
    if (!clip.Visible()) return;
    const unsigned char* glyph = font.Glyph(c);
    for (dword r = 0; r < clip.height; ++r) {
        unsigned char bits = glyph[clip.skipY + r];
        unsigned char* row = s.pixels + (clip.y + r) * s.width + clip.x;
        for (dword col = 0; col < clip.width; ++col) {
            bool on = bits & (0x80 >> (clip.skipX + col));
            if (on)
                row[col] = static_cast<unsigned char>(foreground);
            else if (background != kTransparent)
                row[col] = static_cast<unsigned char>(background);
        }
    }
}

} // namespace

dword DrawText(const Surface& surface, const RomFont& font, sdword x, sdword y, dword foreground,
               dword background, const char* text) {
    if (!text) return 0;
    dword breaks = 0;
    sdword cx = x, cy = y;
    for (const char* p = text; *p; ++p) {
        if (*p == kLineBreak) {
            ++breaks;
            cx = x;
            cy += static_cast<sdword>(font.rows);
            continue;
        }
        if (font)
            DrawGlyph(surface, font, cx, cy, static_cast<unsigned char>(*p), foreground,
                      background);
        cx += kGlyphWidth;
    }
    if (font && !surface.Empty() && *text) {
        sdword right = x + static_cast<sdword>(TextWidth(text)) - 1;
        sdword bottom = y + static_cast<sdword>(TextHeight(font, text)) - 1;
        surface.Touched(x, y, right, bottom);
    }
    return breaks;
}

dword PrintText(const Surface& surface, const RomFont& font, sdword x, sdword y, dword foreground,
                dword background, const char* format, ...) {
    char text[kWorkArea];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return DrawText(surface, font, x, y, foreground, background, text);
}

dword TextWidth(const char* text) {
    dword widest = 0, line = 0;
    for (const char* p = text; p && *p; ++p) {
        line = *p == kLineBreak ? 0 : line + 1;
        if (line > widest) widest = line;
    }
    return widest * kGlyphWidth;
}

dword TextHeight(const RomFont& font, const char* text) {
    if (!text || !*text) return 0;
    dword lines = 1;
    for (const char* p = text; *p; ++p)
        lines += *p == kLineBreak;
    return lines * font.rows;
}

} // namespace kit
