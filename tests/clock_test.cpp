#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "pc/firmware/bios.h"
#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/dos.h"
#include "support/simulated_clock.h"

namespace {

std::atomic<bool> storming{false};

void* interruptStorm(void*) {
    while (storming) {
        pc::cpu::doorbell(1); // an IRQ signal with nothing to deliver
        pc::clock::sleep_ms(1);
    }
    return nullptr;
}

TEST(ClockTest, DelayIsNotCutShortByInterrupts) {
    dos::free(nullptr);
    storming = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, interruptStorm, nullptr), 0);
    std::int64_t start = pc::clock::monotonic_ns();
    delay(150);
    std::int64_t elapsed_ms = (pc::clock::monotonic_ns() - start) / 1'000'000;
    storming = false;
    pthread_join(thread, nullptr);
    EXPECT_GE(elapsed_ms, 150);
}

TEST(ClockTest, DelayWaitsExactlyItsTimeOnTheMachinesClock) {
    kivtest::SimulatedClock clock;
    for (unsigned ms : {0u, 1u, 10u, 150u, 1000u, 65535u}) {
        std::int64_t before = clock.current_ns();
        delay(ms);
        EXPECT_EQ(clock.current_ns() - before, std::int64_t{ms} * 1'000'000) << ms << " ms";
    }
}

TEST(ClockTest, RetryRepeatsOnlyInterruptedCalls) {
    int calls = 0;
    auto interruptedTwice = [&] {
        ++calls;
        errno = calls < 3 ? EINTR : 0;
        return calls < 3 ? -1 : 7;
    };
    EXPECT_EQ(pc::retry_eintr(interruptedTwice), 7);
    EXPECT_EQ(calls, 3);
    calls = 0;
    auto failing = [&] {
        ++calls;
        errno = EBADF;
        return -1;
    };
    EXPECT_EQ(pc::retry_eintr(failing), -1);
    EXPECT_EQ(calls, 1);
}

int hundredthsOf(const dostime_t& t) {
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hsecond;
}

TEST(ClockTest, TimeOfDayStartsAtTheHostsLocalTime) {
    dos::free(nullptr);
    pc::bios::load_time_of_day(); // as at start-up: other tests moved the machine's clock on
    dostime_t t{};
    _dos_gettime(&t);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    int host = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 100 +
               static_cast<int>(now.tv_nsec / 10'000'000);
    constexpr int kDay = 24 * 60 * 60 * 100;
    int behind = (host - hundredthsOf(t) + kDay) % kDay;
    EXPECT_LE(behind, 50); // a tick, and the time the test took to boot the machine
}

struct TickTime {
    std::uint32_t ticks;
    dostime_t time;
};

TEST(ClockTest, TimeOfDayIsTheBiosTickCountInDosUnits) {
    const TickTime cases[] = {
        {0, {0, 0, 0, 0}},       {1, {0, 0, 0, 5}},           {18, {0, 0, 0, 98}},
        {19, {0, 0, 1, 4}},      {1092, {0, 0, 59, 97}},      {1093, {0, 1, 0, 3}},
        {786520, {12, 0, 0, 0}}, {1573039, {23, 59, 59, 94}},
    };
    _disable(); // no tick moves the count while the test reads it
    std::uint32_t saved = pc::bios::ticks_since_midnight();
    for (const TickTime& c : cases) {
        pc::bios::set_ticks_since_midnight(c.ticks);
        dostime_t t{};
        _dos_gettime(&t);
        EXPECT_EQ(hundredthsOf(t), hundredthsOf(c.time)) << c.ticks;
        EXPECT_EQ(t.hour, c.time.hour) << c.ticks;
    }
    pc::bios::set_ticks_since_midnight(saved);
    _enable();
}

TEST(ClockTest, TimeOfDayMovesInStepsOfATick) {
    dostime_t first{};
    _dos_gettime(&first);
    int previous = hundredthsOf(first);
    int steps = 0;
    for (std::int64_t end = pc::clock::monotonic_ns() + 400'000'000;
         pc::clock::monotonic_ns() < end;) {
        dostime_t t{};
        _dos_gettime(&t);
        int now = hundredthsOf(t);
        if (now == previous) continue;
        // Each time read is that of a whole tick, at least a tick after the one before (more
        // when a busy host merged ticks); midnight aside.
        std::int64_t tick = (std::int64_t{now} * 1573040 + 8639999) / 8640000;
        EXPECT_EQ(tick * 8640000 / 1573040, now);
        if (now > previous) {
            EXPECT_GE(now - previous, 5) << previous << " to " << now;
        }
        previous = now;
        ++steps;
    }
    EXPECT_GE(steps, 5); // 18.2 ticks a second
}

TEST(DosRuntimeTest, RandIsTheClassicGenerator) {
    dos::srand(1);
    const int expected[] = {16838, 5758, 10113, 17515, 31051};
    for (int value : expected)
        EXPECT_EQ(dos::rand(), value);
    dos::srand(42);
    int first = dos::rand();
    dos::srand(42);
    EXPECT_EQ(dos::rand(), first);
}

} // namespace
