// The console font loader on any file (gzip-compressed or not, the first byte choosing the glyph
// height asked for): a refused font is one short line; a loaded one fills exactly its buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pc/monitor/psf_font.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "console_font: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned height = data[0] & 1 ? 8 : pc::psf_font::kGlyphHeight;
    static const int fd = memfd_create("console-font", MFD_CLOEXEC);
    Check(fd >= 0, "no memfd");
    Check(ftruncate(fd, 0) == 0 &&
              pwrite(fd, data + 1, size - 1, 0) == static_cast<ssize_t>(size - 1),
          "cannot write the font");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Exactly the glyphs' bytes, on the heap, so that a write past them is caught.
    const std::size_t bytes = pc::psf_font::kGlyphs * height;
    std::unique_ptr<std::uint8_t[]> glyphs(new std::uint8_t[bytes]);
    char why[128] = "";
    const bool loaded = pc::psf_font::load_glyphs(path, height, glyphs.get(), why, sizeof why);
    if (!loaded) {
        Check(why[0] != '\0', "a refused font without a reason");
        Check(std::strchr(why, '\n') == nullptr, "a reason of more than one line");
    }
    if (height == pc::psf_font::kGlyphHeight) {
        auto font = std::make_unique<pc::psf_font::Font>();
        char again[128] = "";
        Check(pc::psf_font::load(path, font.get(), again, sizeof again) == loaded,
              "load and load_glyphs disagree");
        if (loaded) Check(std::memcmp(font->glyphs, glyphs.get(), bytes) == 0, "different glyphs");
    }
    return 0;
}
