// Tests that reprogram the interval timer or hook vector 8 leave the machine's clock as they
// found it: the BIOS handler in the vector, the counter at the BIOS's divisor, no IRQ in service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "pc/dos.h"
#include "pc/devices/pit.h"

namespace kivtest {

// Loads channel 0 as a program does: mode 2, low byte then high byte (0 means 65536).
inline void SetPitDivisor(std::uint32_t divisor) {
    outp(0x43, 0x34);
    outp(0x40, divisor & 0xFF);
    outp(0x40, (divisor >> 8) & 0xFF);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { bios = _dos_getvect(8); }
    void TearDown() override {
        _disable();
        _dos_setvect(8, bios);
        SetPitDivisor(0);
        outp(0x20, 0x20); // end any service a test left open
        _enable();
    }
    InterruptHandler bios = nullptr;
};

} // namespace kivtest
