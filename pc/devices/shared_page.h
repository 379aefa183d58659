// The card's side of the monitor program: a small page of shared memory that the card writes
// and the monitor reads from its own process, beside the video memory object itself. The page
// holds what a monitor needs to draw the picture from that memory: the mode's geometry, the
// display start, the text cursor and the DAC. The card changes it under a sequence lock, so a
// reader in another process takes a consistent copy without ever blocking the card.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pc/devices/scanout.h"
#include "pc/devices/speaker.h"

namespace pc::shared_page {

// One change of the speaker's input, as the machine publishes it for the window's sound. A
// slot's sequence is 0 while the machine writes it, the change's own sequence once written.
struct SpeakerSlot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::int64_t> at_ns{0}; // machine time: the host's monotonic clock
    std::atomic<std::uint32_t> divisor{0};
    std::atomic<std::uint8_t> enabled{0}, square{0}, level{0};
};
constexpr std::size_t kSpeakerSlots = 256;

struct Page {
    std::atomic<std::uint32_t> sequence{0}; // odd while the card changes the fields below
    std::atomic<std::uint32_t> powered{0};
    std::atomic<std::uint32_t> text{1};
    std::atomic<std::uint32_t> width{0}, height{0}, pitch{0}, refresh_hz{70};
    std::atomic<std::uint64_t> first{0};      // offset of the first shown byte in the memory
    std::atomic<std::uint64_t> wrap_bytes{0}; // the shown bytes lie below this offset
    std::atomic<std::uint32_t> cursor_column{0}, cursor_row{0}, cursor_visible{0};
    std::atomic<std::uint32_t> mode_serial{0};    // changes with the mode and the display start
    std::atomic<std::uint32_t> palette_serial{0}; // changes whenever the DAC is written
    std::atomic<std::uint8_t> dac[256][3] = {};   // six bits a component
    std::atomic<std::uint64_t> speaker_last{0};   // the newest speaker change published
    SpeakerSlot speaker[kSpeakerSlots];           // the latest changes, by sequence
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint8_t>::is_always_lock_free,
              "the page is shared between processes: its atomics must be free of locks");

// Makes the page as a shared memory object of its own (its descriptor in `fd`); null, with
// errno, when it cannot.
Page* create(int* fd);
// Maps a page made by create() read-only (the monitor program); null when it cannot.
const Page* map_read_only(int fd);

// The card's side of the sequence lock, around every change of the fields.
void begin_change(Page& page);
void end_change(Page& page);

// The machine's side: publishes a change of the speaker's input (never blocks).
void publish_speaker(Page& page, const speaker::Change& change);
// The monitor's side: copies the changes after sequence `after` still in the page, oldest
// first, into `out`, and answers how many; those already overwritten are skipped.
std::size_t read_speaker(const Page& page, std::uint64_t after, speaker::Change* out,
                         std::size_t capacity);

// A consistent copy of the picture that `page` describes in the video memory `memory` of
// `memory_bytes` bytes. False while the card shows nothing, or when it keeps changing the page.
bool read(const Page& page, const std::uint8_t* memory, std::size_t memory_bytes,
          scanout::Picture& out);

} // namespace pc::shared_page
