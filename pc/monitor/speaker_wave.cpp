#include "pc/monitor/speaker_wave.h"

#include <cstring>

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

void Player::take(const speaker::Change& change) {
    if (waiting_ == kPending) {
        wave_.set(pending_[0].at_ns, pending_[0].input);
        std::memmove(pending_, pending_ + 1, (kPending - 1) * sizeof pending_[0]);
        --waiting_;
    }
    pending_[waiting_++] = change;
}

void Player::draw(std::int16_t* out, std::size_t count, std::int64_t now_ns) {
    std::int64_t from = now_ns - behind_ns_;
    std::int64_t drift = wave_.next_sample_ns() - from;
    if (!started_ || drift > kResync_ns || drift < -kResync_ns) {
        wave_.skip_to(from);
        started_ = true;
    }
    std::int64_t end = wave_.next_sample_ns() + static_cast<std::int64_t>(count) * kNsPerSecond /
                                                    static_cast<std::int64_t>(rate_);
    std::size_t done = 0, used = 0;
    for (; used < waiting_ && pending_[used].at_ns <= end; ++used) {
        done += wave_.draw_until(pending_[used].at_ns, out + done, count - done);
        wave_.set(pending_[used].at_ns, pending_[used].input);
    }
    waiting_ -= used;
    std::memmove(pending_, pending_ + used, waiting_ * sizeof pending_[0]);
    wave_.draw(out + done, count - done);
}

} // namespace pc::speaker_wave
