#include "pc/devices/ppi.h"

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/pit.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ports.h"
#include "pc/devices/speaker.h"

namespace pc::ppi {
namespace {

constexpr int kRefreshChannel = 1;
constexpr std::uint8_t kReadOnly = kRefreshToggle | kTimer2Output;

std::uint8_t written = 0; // what the program last wrote, the read-only bits aside

// The toggle flips once per period of channel 1's count: its rate is whatever that count is.
bool refreshToggle() {
    return pit::channel(kRefreshChannel).cycles % 2 == 1;
}

// The speaker's input from channel 2 and the enable bit, as it stands at `at_ns`.
void tellSpeaker(std::int64_t at_ns) {
    pit::ChannelState timer = pit::channel(pit::kSpeakerChannel);
    speaker::Input input;
    input.enabled = written & kSpeakerEnable;
    if (timer.mode == pit::Mode::squareWave && timer.gate && timer.divisor != 0) {
        input.wave = speaker::Wave::square;
        input.divisor = timer.divisor;
    } else {
        input.level = timer.output;
    }
    speaker::set_input(at_ns, input);
}

unsigned readPortB() {
    std::uint8_t value = written & static_cast<std::uint8_t>(~kReadOnly);
    if (refreshToggle()) value |= kRefreshToggle;
    if (pit::channel(pit::kSpeakerChannel).output) value |= kTimer2Output;
    return value;
}

void writePortB(unsigned value) {
    std::uint8_t before = written;
    written = static_cast<std::uint8_t>(value) & static_cast<std::uint8_t>(~kReadOnly);
    // The gate's edge tells the speaker itself, through the timer's listener.
    if ((before ^ written) & kTimer2Gate)
        pit::set_gate(pit::kSpeakerChannel, written & kTimer2Gate);
    if ((before ^ written) & kSpeakerEnable) tellSpeaker(clock::machine().now_ns());
}

} // namespace

void init() {
    ports::claim(port::kPortB, "PPI's port B", readPortB, writePortB);
    pit::set_output_listener(pit::kSpeakerChannel, tellSpeaker);
    reset();
}

void reset() {
    cpu::IrqGuard guard;
    written = 0xFF; // so that writing 0 below is a change of every bit
    writePortB(0);
}

void shutdown() {
    cpu::IrqGuard guard;
    pit::set_output_listener(pit::kSpeakerChannel, nullptr);
    ports::release(port::kPortB);
    written = 0;
}

} // namespace pc::ppi
