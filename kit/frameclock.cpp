#include <kiv20/kit/frameclock.h>

namespace kit {
namespace {

// The clock never runs out: its count goes on for two years at 60 ticks a second.
constexpr dword kNever = 0xFFFFFFFF;

} // namespace

TFrameClock::TFrameClock(dword rate)
    : TTimer("KIV 2.0 Kit Frame Clock", 0, nullptr, kNever), rate(rate) {
    if (TheTimer) TheTimer->SetRate(rate);
}

void TFrameClock::Restart() {
    Reset();
    counted = 0;
}

dword TFrameClock::Elapsed() {
    dword now = Ticks();
    dword passed = now - counted;
    counted = now;
    return passed;
}

dword TFrameClock::WaitForTick() {
    while (Ticks() == counted)
        _dos_idle();
    return Elapsed();
}

} // namespace kit
