#include <kiv20/kit/surface.h>

namespace kit {

namespace {

// The screen and a buffer answer the same three questions about their pixels.
template <class Pixels> Surface Over(Pixels& p, TScreen* screen) {
    Surface s;
    s.pixels = p.PtrOf(0, 0);
    if (s.pixels) {
        s.width = p.Width();
        s.height = p.Height();
    }
    s.screen = screen;
    return s;
}

} // namespace

Surface Surface::Of(TScreen& screen) {
    return Over(screen, &screen);
}

Surface Surface::Of(TVBuffer& buffer) {
    return Over(buffer, nullptr);
}

void Surface::Touched(sdword x1, sdword y1, sdword x2, sdword y2) const {
    if (screen) screen->HitRegion(x1, y1, x2, y2);
}

namespace {

// One axis: the part of [at, at + size) inside [0, limit).
void ClipAxis(sdword at, dword size, dword limit, sdword* to, dword* skip, dword* length) {
    long long start = at, end = static_cast<long long>(at) + size;
    long long first = start < 0 ? 0 : start;
    long long last = end > limit ? limit : end;
    if (last <= first) {
        *length = 0;
        return;
    }
    *to = static_cast<sdword>(first);
    *skip = static_cast<dword>(first - start);
    *length = static_cast<dword>(last - first);
}

} // namespace

Clip ClipTo(const Surface& surface, sdword x, sdword y, dword w, dword h) {
    Clip c;
    if (surface.Empty()) return c;
    ClipAxis(x, w, surface.width, &c.x, &c.skipX, &c.width);
    ClipAxis(y, h, surface.height, &c.y, &c.skipY, &c.height);
    if (!c.Visible()) c.width = c.height = 0;
    return c;
}

} // namespace kit
