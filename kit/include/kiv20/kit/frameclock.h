// A frame clock: a software timer of the timer driver that counts every interrupt and is never
// reset by it, so a game reads how many ticks of its fixed rate have passed and runs that many
// updates.
#pragma once

#include <kiv20/ttimer.h>

namespace kit {

// A software timer of the timer driver that counts every timer interrupt and is never reset by
// it: a game's main loop asks WaitForTick() how many ticks of its fixed rate passed since the
// last frame and runs that many updates, however fast it draws. Make it after the timer driver
// (TheTimer) and delete it before.
class TFrameClock : public TTimer {
public:
    // Sets the timer driver (TheTimer, which must exist) to interrupt `rate` times a second (19
    // to 1193181; the driver's default is 60), which every software timer then counts at too.
    explicit TFrameClock(dword rate = kivTIMER_RATE);

    dword Rate() const { return rate; }
    // Ticks since the clock was made or last restarted.
    dword Ticks() const { return ticks; }
    void Restart();
    // Ticks since the previous call of Elapsed or WaitForTick (or since the clock was made).
    dword Elapsed();
    // Gives the processor back until at least one tick has passed since the previous call, then
    // answers Elapsed(): the number of fixed-rate updates to run this frame.
    dword WaitForTick();

private:
    dword rate;
    dword counted = 0; // Ticks() at the previous Elapsed
};

} // namespace kit
