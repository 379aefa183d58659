// Each device started, used, reset and shut down alone: this program links only the machine's
// base and device parts, with no boot, no firmware, no monitor and no terminal, so a device that
// reached above its part would not even link. The processor's interrupt side is the one device
// every other needs; it comes up first, as on a board.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "pc/base/clock.h"
#include "pc/devices/card_profiles.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/memory.h"
#include "pc/devices/pic.h"
#include "pc/devices/pit.h"
#include "pc/devices/ports.h"
#include "pc/devices/ppi.h"
#include "pc/devices/speaker.h"
#include "pc/devices/svga.h"
#include "support/simulated_clock.h"

namespace {

using pc::ports::read;
using pc::ports::write;

class Processor : public ::testing::Environment {
public:
    void SetUp() override { pc::cpu::init(); }
};
const auto* processor = ::testing::AddGlobalTestEnvironment(new Processor);

volatile int handled = 0;
void countAndEoi() {
    handled = handled + 1;
    write(0x20, 0x20);
}

constexpr int kLine = 5;
constexpr unsigned kVector = pc::cpu::kFirstIrqVector + kLine;

TEST(DeviceAloneTest, TheInterruptControllerStartsResetsAndGivesItsPortsBack) {
    pc::pic::init();
    EXPECT_STREQ(pc::ports::owner(0x20), "interrupt controller");
    EXPECT_EQ(read(0x21), 0u) << "no line masked";
    pc::cpu::set_vector(kVector, countAndEoi);
    handled = 0;
    pc::cpu::request(kLine);
    EXPECT_EQ(handled, 1);

    write(0x21, 1u << kLine);
    pc::cpu::request(kLine);
    EXPECT_EQ(handled, 0 + 1) << "masked at the controller";
    EXPECT_EQ(read(0x20), 1u << kLine) << "the request waits";
    pc::pic::reset();
    EXPECT_EQ(read(0x21), 0u);
    EXPECT_EQ(read(0x20), 0u) << "reset forgets the request";
    pc::cpu::request(kLine);
    EXPECT_EQ(handled, 2);

    pc::cpu::set_vector(kVector, nullptr);
    pc::pic::shutdown();
    EXPECT_EQ(pc::ports::owner(0x20), nullptr);
    EXPECT_EQ(read(0x21), 0xFFu) << "nobody answers";
}

volatile int latched = 0;
void countLatch() {
    latched = latched + 1;
}

TEST(DeviceAloneTest, TheProcessorsResetForgetsWhatWaitedForTheFlag) {
    pc::cpu::set_latch(kLine, countLatch);
    latched = 0;
    pc::cpu::disable_interrupts();
    pc::cpu::kick(kLine);
    EXPECT_EQ(latched, 0) << "waits for the flag";
    pc::cpu::reset();
    EXPECT_TRUE(pc::cpu::interrupts_enabled());
    pc::cpu::enable_interrupts();
    EXPECT_EQ(latched, 0) << "nothing waits any more";
    pc::cpu::disable_interrupts();
    pc::cpu::kick(kLine);
    pc::cpu::enable_interrupts();
    EXPECT_EQ(latched, 1);
    pc::cpu::set_latch(kLine, nullptr);
}

// The timer, port 61h and the speaker on a clock of the test's own, the controller under them.
class TimerAloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_unique<kivtest::SimulatedClock>();
        pc::pic::init();
        pc::pit::init();
        pc::speaker::init();
        pc::ppi::init();
    }
    void TearDown() override {
        pc::ppi::shutdown();
        pc::speaker::shutdown();
        pc::pit::shutdown();
        pc::pic::shutdown();
        clock.reset();
    }
    std::unique_ptr<kivtest::SimulatedClock> clock;
};

volatile int ticks = 0;
void countTick() {
    ticks = ticks + 1;
    write(0x20, 0x20);
}

TEST_F(TimerAloneTest, TheTimerTicksFromItsInitAndItsResetPutsBackTheBiosCounts) {
    pc::cpu::set_vector(pc::cpu::kFirstIrqVector, countTick);
    ticks = 0;
    clock->advance_ns(1'000'000'000);
    EXPECT_EQ(ticks, 18) << "18.2 Hz from its start";
    write(0x43, 0x34);
    write(0x40, 0xA9);
    write(0x40, 0x04); // 1193: 1000 Hz
    write(0x43, 0xB0); // channel 2, mode 0
    EXPECT_EQ(pc::pit::channel(2).mode, pc::pit::Mode::interruptOnTerminalCount);
    pc::pit::reset();
    EXPECT_EQ(pc::pit::divisor(), pc::pit::kBootDivisor);
    EXPECT_EQ(pc::pit::channel(1).divisor, pc::pit::kRefreshDivisor);
    EXPECT_EQ(pc::pit::channel(2).mode, pc::pit::Mode::squareWave);
    EXPECT_EQ(pc::pit::channel(2).divisor, 0u);
    ticks = 0;
    clock->advance_ns(1'000'000'000);
    EXPECT_EQ(ticks, 18) << "back at the BIOS's rate, not at 1000 Hz";
    pc::cpu::set_vector(pc::cpu::kFirstIrqVector, nullptr);
}

TEST_F(TimerAloneTest, PortBAndTheSpeakerResetToSilenceAndGiveTheirPortsBack) {
    write(0x43, 0xB6);
    write(0x42, 0xA9);
    write(0x42, 0x04);
    write(0x61, 0x03);
    EXPECT_TRUE(pc::speaker::sounding(pc::speaker::input()));
    EXPECT_EQ(read(0x61) & 0x03, 0x03u);
    pc::ppi::reset();
    EXPECT_EQ(read(0x61) & 0x0F, 0u);
    EXPECT_FALSE(pc::speaker::input().enabled);
    EXPECT_FALSE(pc::pit::channel(2).gate);
    pc::speaker::reset();
    EXPECT_EQ(pc::speaker::last_sequence(), 0u) << "the changes are forgotten";
    pc::ppi::shutdown();
    EXPECT_EQ(pc::ports::owner(0x61), nullptr);
    EXPECT_EQ(read(0x61), 0xFFu);
    pc::ppi::init(); // for the fixture's own shutdown
}

TEST(DeviceAloneTest, TheKeyboardControllerPresentsItsBytesAndResetEmptiesIt) {
    pc::pic::init();
    pc::keyboard::init();
    const unsigned char press[] = {0x1E};
    ASSERT_TRUE(pc::keyboard::send(press, 1));
    // The doorbell's signal has come; with no handler on vector 9 the line's service just ends.
    EXPECT_EQ(read(0x64) & 0x01, 0x01u) << "the output buffer is full";
    EXPECT_EQ(read(0x60), 0x1Eu);
    const unsigned char two[] = {0x1E, 0x9E};
    ASSERT_TRUE(pc::keyboard::send(two, 2));
    EXPECT_TRUE(pc::keyboard::input_pending());
    pc::keyboard::reset();
    EXPECT_FALSE(pc::keyboard::input_pending());
    EXPECT_EQ(read(0x64) & 0x01, 0u);
    pc::keyboard::shutdown();
    EXPECT_EQ(pc::ports::owner(0x60), nullptr);
    pc::pic::shutdown();
}

TEST(DeviceAloneTest, TheSvgaCardResetsToTextModeAndItsDefaultPalette) {
    pc::memory::map(4);
    std::size_t count = 0;
    pc::svga::init(pc::card_profiles::all(&count)[0]);
    EXPECT_STREQ(pc::ports::owner(0x3DA), "SVGA card");
    std::uint8_t rgb[3];
    pc::svga::get_dac(1, rgb);
    const std::uint8_t blue[3] = {rgb[0], rgb[1], rgb[2]}; // the VGA's colour 1
    write(0x3C8, 1);
    for (unsigned component : {63u, 0u, 0u})
        write(0x3C9, component);
    pc::svga::get_dac(1, rgb);
    EXPECT_EQ(rgb[0], 63);
    ASSERT_TRUE(pc::svga::set_mode(0x101, false));
    pc::svga::memory()[0] = 0x42;
    pc::svga::reset();
    EXPECT_EQ(pc::svga::mode().number, pc::svga::kTextMode);
    pc::svga::get_dac(1, rgb);
    EXPECT_EQ(std::memcmp(rgb, blue, 3), 0) << "the default palette again";
    EXPECT_NE(pc::svga::memory()[0], 0x42) << "the screen blank";
    pc::svga::shutdown();
    EXPECT_EQ(pc::ports::owner(0x3DA), nullptr);
    EXPECT_EQ(read(0x3DA), 0xFFu);
    pc::memory::shutdown();
}

unsigned char* at(std::uintptr_t address) {
    return reinterpret_cast<unsigned char*>(address);
}

// Whether the host has anything mapped at `address` (msync refuses an unmapped page).
bool mapped(const void* address) {
    auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095};
    return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0;
}

TEST(DeviceAloneTest, MemoryResetsToZeroAndShutdownGivesItsAddressesBack) {
    using namespace pc::memory;
    map(4);
    unsigned char* extended = extended_base();
    ASSERT_NE(extended, nullptr);
    ASSERT_EQ(extended_size(), std::size_t{4} << 20);
    unsigned char* extendedLast = extended + extended_size() - 1;
    // Each stretch's first and last byte, beside the card's range and at the ends.
    unsigned char* const ends[] = {at(kConventionalBase),    at(kVideoBase - 1), at(kVideoEnd),
                                   at(kConventionalEnd - 1), extended,           extendedLast};
    for (unsigned char* byte : ends)
        *byte = 0x5A;
    *at(kVideoBase) = 0x42; // the card's range: the card's reset blanks it, not this one
    reset();
    for (unsigned char* byte : ends)
        EXPECT_EQ(*byte, 0) << static_cast<const void*>(byte);
    EXPECT_EQ(*at(kVideoBase), 0x42);

    shutdown();
    EXPECT_EQ(extended_base(), nullptr);
    EXPECT_EQ(extended_size(), 0u);
    for (const void* address :
         {static_cast<const void*>(at(kConventionalBase)), static_cast<const void*>(at(kVideoBase)),
          static_cast<const void*>(at(kConventionalEnd - 1)), static_cast<const void*>(extended),
          static_cast<const void*>(extendedLast)})
        EXPECT_FALSE(mapped(address)) << address;
    map(2); // the addresses are free again
    EXPECT_EQ(extended_size(), std::size_t{2} << 20);
    EXPECT_EQ(*at(kConventionalBase), 0);
    shutdown();
}

TEST(PortRegistryTest, ASecondClaimOnAPortEndsTheProgramNamingBothOwners) {
    pc::ppi::init(); // without the timer and speaker started: it only claims its port here
    EXPECT_EXIT(pc::ports::claim(0x61, "test device", nullptr, nullptr),
                ::testing::ExitedWithCode(1),
                "port 061h is claimed twice: by the PPI's port B and by the test device");
    pc::ppi::shutdown();
    pc::ports::claim(0x61, "test device", nullptr, nullptr);
    EXPECT_STREQ(pc::ports::owner(0x61), "test device") << "a port given back may be claimed";
    pc::ports::release(0x61);
}

} // namespace
