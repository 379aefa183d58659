#include "pc/monitor/speaker_wave.h"

#include "pc/devices/pit.h"

namespace pc::speaker_wave {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

} // namespace

void Wave::set(std::int64_t at_ns, const speaker::Input& input) {
    input_ = input;
    input_since_ns_ = at_ns;
}

std::int64_t Wave::next_sample_ns() const {
    // In whole nanoseconds from the start, so that no rounding piles up over a long run.
    return start_ns_ + static_cast<std::int64_t>(drawn_ * kNsPerSecond / rate_);
}

void Wave::skip_to(std::int64_t at_ns) {
    if (at_ns <= start_ns_) return;
    drawn_ = static_cast<std::uint64_t>(at_ns - start_ns_) * rate_ / kNsPerSecond;
}

std::int16_t Wave::sampleAt(std::int64_t t_ns) const {
    if (!input_.enabled) return 0;
    if (input_.wave != speaker::Wave::square || input_.divisor == 0)
        return input_.level ? kAmplitude : 0;
    // Where the sample falls in the wave's period, counted in the timer's input clocks: the
    // output is high for the first half (the larger half of an odd count), low for the rest.
    std::int64_t since = t_ns - input_since_ns_;
    if (since < 0) since = 0;
    std::uint64_t clocks = static_cast<std::uint64_t>(since / kNsPerSecond) * pit::kInputHz +
                           static_cast<std::uint64_t>(since % kNsPerSecond) * pit::kInputHz /
                               static_cast<std::uint64_t>(kNsPerSecond);
    std::uint64_t into = clocks % input_.divisor;
    return into < (input_.divisor + 1) / 2 ? kAmplitude : static_cast<std::int16_t>(-kAmplitude);
}

std::size_t Wave::draw_until(std::int64_t until_ns, std::int16_t* out, std::size_t capacity) {
    std::size_t count = 0;
    while (count < capacity) {
        std::int64_t t = next_sample_ns();
        if (t >= until_ns) break;
        out[count++] = sampleAt(t);
        ++drawn_;
    }
    return count;
}

void Wave::draw(std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = sampleAt(next_sample_ns());
        ++drawn_;
    }
}

} // namespace pc::speaker_wave
