#include "pc/monitor/sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/settings.h"
#include "pc/devices/cpu.h"
#include "pc/devices/shared_page.h"
#include "pc/devices/speaker.h"
#include "pc/devices/svga.h"
#include "pc/monitor/speaker_wave.h"

namespace pc::sound {
namespace {

constexpr std::size_t kChunkSamples = 8192;

// The recording is drawn as the changes come, on the program's thread with IRQs masked (inside
// an interrupt handler too): it only draws into its own buffer and writes whole chunks. It is
// constant-initialised: the machine boots, and starts it, before the program's globals are made.
struct Recording {
    int fd = -1;
    speaker_wave::Wave wave{speaker_wave::kSampleRate, 0};
    std::int16_t chunk[kChunkSamples] = {};
    std::size_t used = 0;
    std::uint64_t bytes = 0;
    int error = 0; // the first write that failed
    char path[512] = "";
};
constinit Recording recording;

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retry_eintr([&] { return write(fd, p, size); });
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void flush() {
    if (recording.used == 0) return;
    std::size_t size = recording.used * sizeof(std::int16_t);
    if (!recording.error && !writeAll(recording.fd, recording.chunk, size))
        recording.error = errno ? errno : EIO;
    recording.bytes += size;
    recording.used = 0;
}

// Draws the recording up to `until_ns`.
void drawUntil(std::int64_t until_ns) {
    for (;;) {
        recording.used += recording.wave.draw_until(until_ns, recording.chunk + recording.used,
                                                    kChunkSamples - recording.used);
        if (recording.used < kChunkSamples) return;
        flush();
    }
}

void onChange(const speaker::Change& change) {
    if (shared_page::Page* page = svga::page()) shared_page::publish_speaker(*page, change);
    if (recording.fd < 0) return;
    drawUntil(change.at_ns);
    recording.wave.set(change.at_ns, change.input);
}

WavHeader headerFor(std::uint64_t data_bytes) {
    WavHeader h;
    h.sample_rate = speaker_wave::kSampleRate;
    h.byte_rate = speaker_wave::kSampleRate * 2;
    h.data_bytes = static_cast<std::uint32_t>(data_bytes);
    h.riff_bytes = static_cast<std::uint32_t>(36 + data_bytes);
    return h;
}

} // namespace

bool record_to(const char* path) {
    finish_recording();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    WavHeader header = headerFor(0);
    if (!writeAll(fd, &header, sizeof header)) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    cpu::IrqGuard guard;
    std::int64_t now = clock::machine().now_ns();
    recording.wave = speaker_wave::Wave(speaker_wave::kSampleRate, now);
    recording.wave.set(now, speaker::input());
    recording.used = 0;
    recording.bytes = 0;
    recording.error = 0;
    std::snprintf(recording.path, sizeof recording.path, "%s", path);
    recording.fd = fd;
    return true;
}

bool finish_recording() {
    if (recording.fd < 0) return true;
    {
        cpu::IrqGuard guard;
        drawUntil(clock::machine().now_ns());
        flush();
    }
    WavHeader header = headerFor(recording.bytes);
    if (!recording.error && pwrite(recording.fd, &header, sizeof header, 0) != sizeof header)
        recording.error = errno ? errno : EIO;
    if (close(recording.fd) != 0 && !recording.error) recording.error = errno;
    recording.fd = -1;
    if (recording.error)
        std::fprintf(stderr, "kivpc: KIVPC_SOUND: cannot write %s: %s\n", recording.path,
                     std::strerror(recording.error));
    return recording.error == 0;
}

void start() {
    speaker::set_listener(onChange);
    const char* file = settings().sound_file;
    if (file && !record_to(file))
        fail(1, "KIVPC_SOUND: cannot make %s: %s", file, std::strerror(errno));
}

void stop() {
    finish_recording();
}

} // namespace pc::sound
