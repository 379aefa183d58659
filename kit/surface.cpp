#include <kiv20/kit/surface.h>

namespace kit {

Surface Surface::Of(TScreen& screen) {
    Surface s;
    s.pixels = screen.PtrOf(0, 0);
    if (s.pixels) {
        s.width = screen.Width();
        s.height = screen.Height();
    }
    s.screen = &screen;
    return s;
}

Surface Surface::Of(TVBuffer& buffer) {
    Surface s;
    s.pixels = buffer.PtrOf(0, 0);
    if (s.pixels) {
        s.width = buffer.Width();
        s.height = buffer.Height();
    }
    return s;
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
