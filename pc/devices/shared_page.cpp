#include "pc/devices/shared_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace pc::shared_page {
namespace {

#if !defined(__EMSCRIPTEN__)
constexpr std::size_t kPageBytes = (sizeof(Page) + 4095) / 4096 * 4096;
#endif
constexpr int kReadAttempts = 1000;

} // namespace

#if defined(__EMSCRIPTEN__)
// The browser's page reads the card's page where it lies: there is one memory, and no process.
Page* create(int* fd) {
    static Page page;
    *fd = -1;
    return &page;
}
#else
Page* create(int* fd) {
    *fd = memfd_create("kivpc-card-page", MFD_CLOEXEC);
    if (*fd < 0) return nullptr;
    void* where = MAP_FAILED;
    if (ftruncate(*fd, kPageBytes) == 0)
        where = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (where != MAP_FAILED) return new (where) Page;
    int error = errno;
    close(*fd);
    *fd = -1;
    errno = error;
    return nullptr;
}

const Page* map_read_only(int fd) {
    void* where = mmap(nullptr, kPageBytes, PROT_READ, MAP_SHARED, fd, 0);
    return where == MAP_FAILED ? nullptr : static_cast<const Page*>(where);
}
#endif

void publish_speaker(Page& page, const speaker::Change& change) {
    SpeakerSlot& slot = page.speaker[change.sequence % kSpeakerSlots];
    slot.sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.at_ns.store(change.at_ns, std::memory_order_relaxed);
    slot.divisor.store(change.input.divisor, std::memory_order_relaxed);
    slot.enabled.store(change.input.enabled, std::memory_order_relaxed);
    slot.square.store(change.input.wave == speaker::Wave::square, std::memory_order_relaxed);
    slot.level.store(change.input.level, std::memory_order_relaxed);
    slot.sequence.store(change.sequence, std::memory_order_release);
    page.speaker_last.store(change.sequence, std::memory_order_release);
}

std::size_t read_speaker(const Page& page, std::uint64_t after, speaker::Change* out,
                         std::size_t capacity) {
    std::uint64_t last = page.speaker_last.load(std::memory_order_acquire);
    std::uint64_t first = std::max(after + 1, last >= kSpeakerSlots ? last - kSpeakerSlots + 1 : 1);
    std::size_t count = 0;
    for (std::uint64_t s = first; s <= last && count < capacity; ++s) {
        const SpeakerSlot& slot = page.speaker[s % kSpeakerSlots];
        if (slot.sequence.load(std::memory_order_acquire) != s) continue; // being rewritten
        speaker::Change c;
        c.sequence = s;
        c.at_ns = slot.at_ns.load(std::memory_order_relaxed);
        c.input.divisor = slot.divisor.load(std::memory_order_relaxed);
        c.input.enabled = slot.enabled.load(std::memory_order_relaxed);
        c.input.wave = slot.square.load(std::memory_order_relaxed) ? speaker::Wave::square
                                                                   : speaker::Wave::level;
        c.input.level = slot.level.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != s) continue;
        out[count++] = c;
    }
    return count;
}

void begin_change(Page& page) {
    std::uint32_t s = page.sequence.load(std::memory_order_relaxed);
    page.sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void end_change(Page& page) {
    page.sequence.store(page.sequence.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

bool read(const Page& page, const std::uint8_t* memory, std::size_t memory_bytes,
          scanout::Picture& out) {
    using scanout::Kind;
    if (!page.powered.load(std::memory_order_acquire)) return false;
    // The card holds the sequence odd only for the few stores of one change; a reader that
    // keeps meeting changes gives up for this frame rather than wait.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        std::uint32_t before = page.sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        out.kind = page.text.load(std::memory_order_relaxed) ? Kind::text : Kind::graphics;
        out.width = page.width.load(std::memory_order_relaxed);
        out.height = page.height.load(std::memory_order_relaxed);
        out.pitch_bytes = page.pitch.load(std::memory_order_relaxed);
        out.refresh_hz = page.refresh_hz.load(std::memory_order_relaxed);
        std::uint64_t first = page.first.load(std::memory_order_relaxed);
        std::uint64_t wrap = page.wrap_bytes.load(std::memory_order_relaxed);
        out.cursor_column = page.cursor_column.load(std::memory_order_relaxed);
        out.cursor_row = page.cursor_row.load(std::memory_order_relaxed);
        out.cursor_visible = page.cursor_visible.load(std::memory_order_relaxed) != 0;
        out.mode_serial = page.mode_serial.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (page.sequence.load(std::memory_order_relaxed) != before) continue;
        if (wrap > memory_bytes) wrap = memory_bytes;
        out.first = first < wrap ? memory + first : nullptr;
        out.readable_bytes = first < wrap ? static_cast<std::size_t>(wrap - first) : 0;
        out.palette_serial = page.palette_serial.load(std::memory_order_acquire);
        for (unsigned i = 0; i < 256; ++i)
            for (unsigned c = 0; c < 3; ++c)
                out.dac[i][c] = page.dac[i][c].load(std::memory_order_relaxed);
        return true;
    }
    return false;
}

} // namespace pc::shared_page
