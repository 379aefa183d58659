// The speaker's sound as samples: the input in force (a square wave of channel 2's divisor, or a
// steady level) drawn at a sample rate from a start time on, each change applied at the sample
// of its machine time. The recording (KIVPC_SOUND) and the window's audio draw it the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/devices/speaker.h"

namespace pc::speaker_wave {

constexpr unsigned kSampleRate = 44100;
constexpr std::int16_t kAmplitude = 8000; // of 32767: loud enough, never clipped

class Wave {
public:
    // Constant, so that a wave in a global is ready before the machine boots.
    constexpr Wave(unsigned sample_rate, std::int64_t start_ns)
        : rate_(sample_rate), start_ns_(start_ns) {}

    // The input from `at_ns` on (call it once the samples before it are drawn). A square wave
    // starts high at that time, as channel 2's output does when its count is loaded.
    void set(std::int64_t at_ns, const speaker::Input& input);
    // Draws the samples that fall before `until_ns` (at most `capacity`) into `out`; answers how
    // many. A sound on: +kAmplitude or -kAmplitude by the square wave's half, +kAmplitude for a
    // high level; off: 0.
    std::size_t draw_until(std::int64_t until_ns, std::int16_t* out, std::size_t capacity);
    // Draws exactly `count` samples from where it stands.
    void draw(std::int16_t* out, std::size_t count);

    std::uint64_t samples_drawn() const { return drawn_; }
    // The time of the next sample to draw.
    std::int64_t next_sample_ns() const;
    // Moves the next sample to `at_ns`, drawing nothing in between (the window catching up).
    void skip_to(std::int64_t at_ns);

private:
    std::int16_t sampleAt(std::int64_t t_ns) const;

    unsigned rate_;
    std::int64_t start_ns_;
    std::uint64_t drawn_ = 0;
    speaker::Input input_{};
    std::int64_t input_since_ns_ = 0;
};

// The window's playback: changes as they are read from the shared page, buffers drawn as the
// audio device asks for them, each from the changes' own times, `behind_ns` behind the present,
// so that a change that came just before a buffer is asked for still falls inside it. A device
// whose clock runs away from the host's is followed: more than kResync_ns out of step, the
// wave jumps to the present.
class Player {
public:
    static constexpr std::size_t kPending = 256;
    static constexpr std::int64_t kResync_ns = 100'000'000;

    constexpr Player(unsigned sample_rate, std::int64_t behind_ns)
        : wave_(sample_rate, 0), rate_(sample_rate), behind_ns_(behind_ns) {}

    // A change read from the page, in order (when kPending wait, the oldest takes effect now).
    void take(const speaker::Change& change);
    // The next `count` samples, the device asking at host time `now_ns`.
    void draw(std::int16_t* out, std::size_t count, std::int64_t now_ns);

private:
    Wave wave_;
    unsigned rate_;
    std::int64_t behind_ns_;
    bool started_ = false;
    speaker::Change pending_[kPending] = {};
    std::size_t waiting_ = 0;
};

} // namespace pc::speaker_wave
