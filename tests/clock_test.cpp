#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/dos.h"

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

TEST(ClockTest, TimeOfDayIsTheHostsLocalTime) {
    dostime_t t{};
    _dos_gettime(&t);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    EXPECT_LT(t.hsecond, 100);
    EXPECT_LT(t.second, 60);
    int dosMinutes = t.hour * 60 + t.minute;
    int hostMinutes = local.tm_hour * 60 + local.tm_min;
    EXPECT_LE((hostMinutes - dosMinutes + 1440) % 1440, 1);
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
