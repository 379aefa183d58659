// The machine's time sources on the host's real clock. Every other test drives a clock of its
// own; these only show that the real one is wired in, with bounds a loaded host cannot break:
// time passes at least as fast as the machine says, and what must happen does, sooner or later.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/dos.h"
#include "pc/firmware/bios.h"
#include "support/timer_fixture.h"

namespace {

using pc::clock::monotonic_ns;

constexpr std::int64_t kPatience_ns = 10'000'000'000; // what "sooner or later" may take

std::atomic<bool> storming{false};

void* interruptStorm(void*) {
    while (storming) {
        pc::cpu::doorbell(1); // an IRQ signal with nothing to deliver
        pc::clock::sleep_ms(1);
    }
    return nullptr;
}

TEST(RealTimeTest, DelaySleepsOnTheHostsClockThroughInterrupts) {
    dos::free(nullptr);
    storming = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, interruptStorm, nullptr), 0);
    std::int64_t start = monotonic_ns();
    delay(150);
    std::int64_t elapsed = monotonic_ns() - start;
    storming = false;
    pthread_join(thread, nullptr);
    EXPECT_GE(elapsed, 150'000'000);
    EXPECT_LT(elapsed, kPatience_ns);
}

volatile int ticks = 0;
void countTick() {
    ticks = ticks + 1;
    outp(0x20, 0x20);
}

TEST(RealTimeTest, TheIntervalTimerTicksOnTheHostsClock) {
    dos::free(nullptr);
    InterruptHandler bios = _dos_getvect(8);
    ticks = 0;
    _dos_setvect(8, countTick);
    std::int64_t start = monotonic_ns();
    kivtest::SetPitDivisor(1193); // 1000 Hz
    while (ticks < 20 && monotonic_ns() - start < kPatience_ns)
        delay(1);
    std::int64_t elapsed = monotonic_ns() - start;
    _dos_setvect(8, bios);
    kivtest::SetPitDivisor(0);
    ASSERT_GE(ticks, 20);
    EXPECT_GE(elapsed, 19'000'000) << "20 ticks come no sooner than their deadlines";
}

std::uint32_t LocalTicks(std::int64_t epoch_ns) {
    time_t seconds = static_cast<time_t>(epoch_ns / 1'000'000'000);
    tm local{};
    localtime_r(&seconds, &local);
    std::uint64_t ms = ((local.tm_hour * 60ull + local.tm_min) * 60 + local.tm_sec) * 1000 +
                       static_cast<std::uint64_t>(epoch_ns % 1'000'000'000 / 1'000'000);
    return static_cast<std::uint32_t>(ms * pc::bios::kTicksPerDay / 86'400'000);
}

std::int64_t HostRealtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * std::int64_t{1'000'000'000} + now.tv_nsec;
}

TEST(RealTimeTest, TheTimeOfDayIsLoadedFromTheHostsLocalTime) {
    dos::free(nullptr);
    std::uint32_t before = LocalTicks(HostRealtime_ns());
    _disable();
    pc::bios::load_time_of_day();
    std::uint32_t loaded = pc::bios::ticks_since_midnight();
    _enable();
    std::uint32_t after = LocalTicks(HostRealtime_ns());
    if (after < before) GTEST_SKIP() << "midnight came during the test";
    EXPECT_GE(loaded, before);
    EXPECT_LE(loaded, after);
}

TEST(RealTimeTest, TheRetraceComesAndGoesOnTheHostsClock) {
    dos::free(nullptr);
    constexpr std::int64_t kFrame70Hz_ns = 1'000'000'000 / 70; // the text mode at boot
    std::int64_t start = monotonic_ns(), firstStart = -1, secondStart = -1;
    for (bool was = true; secondStart < 0 && monotonic_ns() - start < kPatience_ns;) {
        bool in = inp(0x3DA) & 0x08;
        if (in && !was) (firstStart < 0 ? firstStart : secondStart) = monotonic_ns();
        was = in;
    }
    ASSERT_GE(secondStart, 0) << "no two starts of the retrace were seen";
    EXPECT_GE(secondStart - firstStart, kFrame70Hz_ns * 9 / 10) << "one a frame at most";
}

} // namespace
