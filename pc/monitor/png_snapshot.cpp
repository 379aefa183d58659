#include "pc/monitor/png_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/monitor/png_encode.h"

namespace pc::png_snapshot {

// Copies `text` into `out` the way snprintf("%s") would, which is not async-signal-safe.
void say(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    std::size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void say_errno(char* out, std::size_t size, int error) {
#if defined(__EMSCRIPTEN__)
    const char* text = std::strerror(error); // no signal handlers write snapshots there
#else
    const char* text = strerrordesc_np(error);
#endif
    say(out, size, text ? text : "unknown error");
}

bool write_all(Output& out, const void* data, std::size_t size) {
    auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = retry_eintr([&] { return ::write(out.fd, bytes, size); });
        if (n <= 0) {
            say_errno(out.why, out.why_size, n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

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
        say_errno(why, why_size, errno);
        return Result::failed;
    }
    Output out{fd, why, why_size};
    bool done = encode(&out, image);
    if (close(fd) != 0 && done) {
        say_errno(why, why_size, errno);
        done = false;
    }
    Result result = done ? Result::written : Result::failed;
    if (done && (replace ? rename(partial, path) : link(partial, path)) != 0) {
        result = !replace && errno == EEXIST ? Result::exists : Result::failed;
        if (result == Result::failed) say_errno(why, why_size, errno);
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
