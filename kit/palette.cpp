#include <kiv20/kit/palette.h>

namespace kit {
namespace {

constexpr unsigned kDacReadIndex = 0x3C7;
constexpr unsigned kDacWriteIndex = 0x3C8;
constexpr unsigned kDacData = 0x3C9;
constexpr unsigned kInputStatus = 0x3DA;
constexpr unsigned kInRetrace = 0x08;
constexpr unsigned char kDacBits = 0x3F;

// The registers of a range that exist.
dword Cut(dword first, dword count) {
    if (first >= kPaletteSize) return 0;
    return count < kPaletteSize - first ? count : kPaletteSize - first;
}

unsigned char Between(unsigned char a, unsigned char b, dword step, dword steps) {
    long delta = static_cast<long>(b) - a;
    long scaled = delta * static_cast<long>(step);
    long half = static_cast<long>(steps) / 2;
    long moved = (scaled >= 0 ? scaled + half : scaled - half) / static_cast<long>(steps);
    return static_cast<unsigned char>(a + moved);
}

} // namespace

void SetPalette(dword first, dword count, const Rgb* colours) {
    count = Cut(first, count);
    // The write index steps on by itself after each register's third component.
    outp(kDacWriteIndex, first);
    for (dword i = 0; i < count; ++i) {
        outp(kDacData, colours[i].red & kDacBits);
        outp(kDacData, colours[i].green & kDacBits);
        outp(kDacData, colours[i].blue & kDacBits);
    }
}

void GetPalette(dword first, dword count, Rgb* colours) {
    count = Cut(first, count);
    outp(kDacReadIndex, first);
    for (dword i = 0; i < count; ++i) {
        colours[i].red = static_cast<unsigned char>(inp(kDacData));
        colours[i].green = static_cast<unsigned char>(inp(kDacData));
        colours[i].blue = static_cast<unsigned char>(inp(kDacData));
    }
}

void SetColour(dword index, Rgb colour) {
    SetPalette(index, 1, &colour);
}

Rgb GetColour(dword index) {
    Rgb colour;
    GetPalette(index, 1, &colour);
    return colour;
}

void BlendPalette(const Rgb* from, const Rgb* to, dword count, dword step, dword steps, Rgb* out) {
    for (dword i = 0; i < count; ++i) {
        if (step >= steps) {
            out[i] = to[i];
            continue;
        }
        out[i].red = Between(from[i].red, to[i].red, step, steps);
        out[i].green = Between(from[i].green, to[i].green, step, steps);
        out[i].blue = Between(from[i].blue, to[i].blue, step, steps);
    }
}

TFade::TFade(dword first, dword count, const Rgb* target, dword steps)
    : first(first), count(Cut(first, count)), steps(steps ? steps : 1) {
    GetPalette(first, this->count, from);
    for (dword i = 0; i < this->count; ++i)
        to[i] = target[i];
}

bool TFade::Step() {
    if (Done()) return false;
    ++step;
    Rgb now[kPaletteSize];
    BlendPalette(from, to, count, step, steps, now);
    SetPalette(first, count, now);
    return !Done();
}

void FadeTo(dword first, dword count, const Rgb* target, dword steps) {
    TFade fade(first, count, target, steps);
    while (fade.Step())
        WaitForRetrace();
}

void WaitForRetrace() {
    while (inp(kInputStatus) & kInRetrace) {
    }
    while (!(inp(kInputStatus) & kInRetrace)) {
    }
}

} // namespace kit
