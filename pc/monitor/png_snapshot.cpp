#include "pc/monitor/png_snapshot.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>

#include "pc/base/clock.h"

namespace pc::png_snapshot {
namespace {

constexpr int kPaletteEntries = 256;
// Room for libpng's structures, its row buffers and zlib's deflate state (about 260 KB at the
// window size it uses), with plenty to spare.
constexpr std::size_t kScratchBytes = 1 << 20;
alignas(std::max_align_t) unsigned char scratch[kScratchBytes];
std::size_t scratchUsed = 0;

// Copies `text` into `out` the way snprintf("%s") would, which is not async-signal-safe.
void say(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    std::size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void sayErrno(char* out, std::size_t size, int error) {
    const char* text = strerrordesc_np(error);
    say(out, size, text ? text : "unknown error");
}

// libpng's memory: taken from the scratch area, given back all at once after each snapshot.
png_voidp allocate(png_structp, png_alloc_size_t bytes) {
    constexpr std::size_t kAlign = alignof(std::max_align_t);
    std::size_t start = (scratchUsed + kAlign - 1) / kAlign * kAlign;
    if (bytes > kScratchBytes - start) return nullptr;
    scratchUsed = start + bytes;
    return scratch + start;
}
void release(png_structp, png_voidp) {}

struct Output {
    int fd;
    char* why;
    std::size_t why_size;
};

void onError(png_structp png, png_const_charp message) {
    auto* out = static_cast<Output*>(png_get_error_ptr(png));
    say(out->why, out->why_size, message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    while (length > 0) {
        ssize_t n = retry_eintr([&] { return ::write(out->fd, data, length); });
        if (n <= 0) {
            sayErrno(out->why, out->why_size, n < 0 ? errno : ENOSPC);
            png_longjmp(png, 1);
        }
        data += n;
        length -= static_cast<png_size_t>(n);
    }
}

void onFlush(png_structp) {}

// Everything that a longjmp may cross is set up before setjmp and only read after it.
bool encode(Output* out, const Indexed& image) {
    scratchUsed = 0;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, out, onError, onWarning,
                                                nullptr, allocate, release);
    if (!png) {
        say(out->why, out->why_size, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    png_color colours[kPaletteEntries];
    for (int i = 0; i < kPaletteEntries; ++i)
        colours[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
    bool done = false;
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, out, onWrite, onFlush);
        // Snapshots are written while the program waits or runs on: speed matters more than size.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, colours, kPaletteEntries);
        png_write_info(png, info);
        for (unsigned y = 0; y < image.height; ++y)
            png_write_row(png, image.pixels + static_cast<std::size_t>(y) * image.width);
        png_write_end(png, info);
        done = true;
    } else if (!info) {
        say(out->why, out->why_size, "out of memory");
    }
    png_destroy_write_struct(&png, &info);
    return done;
}

// Writes the image beside its place, then puts it there: renamed over an earlier file, or
// linked where none is yet. A reader never sees half a snapshot.
Result put(const char* path, const Indexed& image, bool replace, char* why, std::size_t why_size) {
    if (image.width == 0 || image.height == 0) {
        say(why, why_size, "the picture is empty");
        return Result::failed;
    }
    char partial[PATH_MAX];
    constexpr char kSuffix[] = ".part";
    std::size_t length = std::strlen(path);
    if (length + sizeof kSuffix > sizeof partial) {
        say(why, why_size, "the file name is too long");
        return Result::failed;
    }
    std::memcpy(partial, path, length);
    std::memcpy(partial + length, kSuffix, sizeof kSuffix);
    int fd =
        retry_eintr([&] { return open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) {
        sayErrno(why, why_size, errno);
        return Result::failed;
    }
    Output out{fd, why, why_size};
    bool done = encode(&out, image);
    if (close(fd) != 0 && done) {
        sayErrno(why, why_size, errno);
        done = false;
    }
    Result result = done ? Result::written : Result::failed;
    if (done && (replace ? rename(partial, path) : link(partial, path)) != 0) {
        result = !replace && errno == EEXIST ? Result::exists : Result::failed;
        if (result == Result::failed) sayErrno(why, why_size, errno);
    }
    if (result != Result::written || !replace) unlink(partial);
    return result;
}

} // namespace

bool write(const char* path, const Indexed& image, char* why, std::size_t why_size) {
    return put(path, image, true, why, why_size) == Result::written;
}

Result write_new(const char* path, const Indexed& image, char* why, std::size_t why_size) {
    return put(path, image, false, why, why_size);
}

} // namespace pc::png_snapshot
