#include "pc/monitor/psf_font.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__EMSCRIPTEN__)
// The browser has no zlib: its fonts are put into the program's file system uncompressed, under
// their usual names, which gzread would pass through as they stand too.
using gzFile = std::FILE*;
static gzFile gzdopen(int fd, const char* mode) {
    return fdopen(fd, mode);
}
static int gzread(gzFile file, void* into, unsigned bytes) {
    return static_cast<int>(std::fread(into, 1, bytes, file));
}
static int gzclose(gzFile file) {
    return std::fclose(file);
}
#else
#include <zlib.h>
#endif

namespace pc::psf_font {
namespace {

constexpr std::uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr std::uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr std::uint8_t kPsf1Mode512 = 0x01;
constexpr std::size_t kPsf1HeaderBytes = 4;
constexpr std::size_t kPsf2HeaderBytes = 32;

std::uint32_t little32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool readAll(gzFile file, void* into, unsigned bytes) {
    return gzread(file, into, bytes) == static_cast<int>(bytes);
}

// The layout of the glyph table, from either version's header.
struct Layout {
    std::uint32_t glyphs = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint32_t bytes_per_glyph = 0;
    std::uint32_t skip = 0; // header bytes after those already read
};

const char* readLayout(gzFile file, Layout* layout) {
    std::uint8_t head[kPsf2HeaderBytes];
    if (!readAll(file, head, kPsf1HeaderBytes)) return "too short for a PSF font";
    if (std::memcmp(head, kPsf1Magic, sizeof kPsf1Magic) == 0) {
        layout->glyphs = head[2] & kPsf1Mode512 ? 512 : 256;
        layout->height = head[3];
        layout->width = 8;
        layout->bytes_per_glyph = head[3];
        return nullptr;
    }
    if (std::memcmp(head, kPsf2Magic, sizeof kPsf2Magic) != 0) return "not a PSF font";
    if (!readAll(file, head + kPsf1HeaderBytes, kPsf2HeaderBytes - kPsf1HeaderBytes))
        return "too short for a PSF font";
    std::uint32_t header_bytes = little32(head + 8);
    layout->glyphs = little32(head + 16);
    layout->bytes_per_glyph = little32(head + 20);
    layout->height = little32(head + 24);
    layout->width = little32(head + 28);
    if (header_bytes < kPsf2HeaderBytes || header_bytes > 4096) return "a damaged PSF header";
    layout->skip = header_bytes - kPsf2HeaderBytes;
    return nullptr;
}

const char* readGlyphs(gzFile file, unsigned height, std::uint8_t* glyphs) {
    Layout layout;
    if (const char* problem = readLayout(file, &layout)) return problem;
    if (layout.width != kGlyphWidth || layout.height != height || layout.bytes_per_glyph != height)
        return height == kGlyphHeight ? "its glyphs are not 8 x 16"
                                      : "its glyphs are not that size";
    if (layout.glyphs < kGlyphs) return "it has fewer than 256 glyphs";
    std::uint8_t skipped[4096];
    if (layout.skip && !readAll(file, skipped, layout.skip)) return "too short for its header";
    if (!readAll(file, glyphs, kGlyphs * height)) return "its glyph table is cut short";
    return nullptr;
}

} // namespace

const char* const kDefaultPath = "/usr/share/consolefonts/default8x16.psf.gz";

bool load_glyphs(const char* path, unsigned height, std::uint8_t* glyphs, char* why,
                 std::size_t why_size) {
    // Opened without waiting, so that a FIFO or a device is refused rather than waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        std::snprintf(why, why_size, "not a regular file");
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // gzread passes an uncompressed file through as it stands.
    gzFile file = gzdopen(fd, "rb");
    if (!file) {
        close(fd);
        std::snprintf(why, why_size, "%s", std::strerror(ENOMEM));
        return false;
    }
    const char* problem = readGlyphs(file, height, glyphs);
    gzclose(file);
    if (problem) std::snprintf(why, why_size, "%s", problem);
    return problem == nullptr;
}

bool load(const char* path, Font* font, char* why, std::size_t why_size) {
    return load_glyphs(path, kGlyphHeight, &font->glyphs[0][0], why, why_size);
}

} // namespace pc::psf_font
