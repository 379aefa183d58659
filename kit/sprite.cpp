#include <kiv20/kit/sprite.h>

#include <cstring>

namespace kit {
namespace {

bool Place(const Surface& surface, sdword x, sdword y, TVBuffer& sprite, bool keyed, dword key) {
    Surface src = Surface::Of(sprite);
    if (surface.Empty() || src.Empty()) return false;
    Clip clip = ClipTo(surface, x, y, src.width, src.height);
    if (!clip.Visible()) return true;
    const unsigned char transparent = static_cast<unsigned char>(key);
    for (dword r = 0; r < clip.height; ++r) {
        const unsigned char* from = src.pixels + (clip.skipY + r) * src.width + clip.skipX;
        unsigned char* to = surface.pixels + (clip.y + r) * surface.width + clip.x;
        if (!keyed) {
            std::memcpy(to, from, clip.width);
            continue;
        }
        for (dword c = 0; c < clip.width; ++c)
            if (from[c] != transparent) to[c] = from[c];
    }
    surface.Touched(clip.x, clip.y, clip.x + static_cast<sdword>(clip.width) - 1,
                    clip.y + static_cast<sdword>(clip.height) - 1);
    return true;
}

} // namespace

bool PutSprite(const Surface& surface, sdword x, sdword y, TVBuffer& sprite, dword key) {
    return Place(surface, x, y, sprite, true, key);
}

bool PutBlock(const Surface& surface, sdword x, sdword y, TVBuffer& sprite) {
    return Place(surface, x, y, sprite, false, 0);
}

void PaintSprite(TVBuffer& sprite, const char* const* rows, const char* legend,
                 const dword* colours, dword key) {
    Surface s = Surface::Of(sprite);
    for (dword r = 0; r < s.height && rows[r]; ++r) {
        for (dword c = 0; c < s.width && rows[r][c]; ++c) {
            const char* found = std::strchr(legend, rows[r][c]);
            dword colour = found ? colours[found - legend] : key;
            s.pixels[r * s.width + c] = static_cast<unsigned char>(colour);
        }
    }
}

} // namespace kit
