// Tests that reprogram the interval timer or hook vector 8 run on a machine clock they drive,
// and leave the machine's clock as they found it: the BIOS handler in the vector, the timer and
// the interrupt controller reset (the BIOS's divisor, no IRQ in service), the host's clock in
// force.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "pc/devices/pic.h"
#include "pc/devices/pit.h"
#include "pc/devices/ppi.h"
#include "pc/devices/speaker.h"
#include "pc/dos.h"
#include "support/simulated_clock.h"

namespace kivtest {

// Loads channel 0 as a program does: mode 2, low byte then high byte (0 means 65536).
inline void SetPitDivisor(std::uint32_t divisor) {
    outp(0x43, 0x34);
    outp(0x40, divisor & 0xFF);
    outp(0x40, (divisor >> 8) & 0xFF);
}

// Loads channel `channel` with `mode` in low-then-high access, then `count`.
inline void ProgramChannel(int channel, unsigned mode, unsigned count) {
    outp(0x43, static_cast<unsigned>(channel) << 6 | 0x30 | mode << 1);
    outp(0x40 + static_cast<unsigned>(channel), count & 0xFF);
    outp(0x40 + static_cast<unsigned>(channel), (count >> 8) & 0xFF);
}

class TimerTest : public ::testing::Test {
protected:
    // The counter starts its count again on the driven clock, at its start.
    void SetUp() override {
        clock = std::make_unique<SimulatedClock>();
        bios = _dos_getvect(8);
    }
    void TearDown() override {
        _disable();
        _dos_setvect(8, bios);
        pc::pit::reset();
        pc::pic::reset(); // ends any service a test left open
        _enable();
        clock.reset();
    }
    // The machine's time since the test began.
    std::int64_t elapsed_ns() const {
        return clock->current_ns() - SimulatedClock::kDefaultStart_ns;
    }

    std::unique_ptr<SimulatedClock> clock;
    InterruptHandler bios = nullptr;
};

// Tests of the timer's three channels and of port 61h with the speaker behind it: each starts
// with those devices as they are at boot and leaves them so.
class TimerChannelsTest : public TimerTest {
protected:
    void SetUp() override {
        TimerTest::SetUp();
        resetDevices();
    }
    void TearDown() override {
        resetDevices();
        TimerTest::TearDown();
    }
    // Just past input clock `k` after `from`, so that exactly k clocks have gone by.
    static std::int64_t atClock(std::int64_t from, std::uint64_t k) {
        return from + pc::pit::tick_time_ns(0, 1, k) + 1;
    }
    void advanceToClock(std::int64_t from, std::uint64_t k) { clock->advance_to(atClock(from, k)); }

private:
    static void resetDevices() {
        pc::ppi::reset();
        pc::pit::reset();
        pc::speaker::reset();
    }
};

} // namespace kivtest
