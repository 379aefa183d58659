// The timer driver: the interval timer reprogrammed to a rate of the program's choosing (60 a
// second by default), its interrupt handler, and the software timers it ticks.
#pragma once

#include "tevent.h"
#include "tobject.h"

class TPtrList;
class TTimer;

inline constexpr dword kivPIT_CLOCK = 1193181; // the interval timer's input clock, Hz
inline constexpr dword kivTIMER_RATE = 60;     // interrupts a second after installation

// The timer driver (one at a time, TheTimer): the interval timer at the program's rate, and
// its interrupt handler, which ticks the software timers.
class TTimerISR : public TObject {
public:
    // Installs Timer_Isr at 60 interrupts a second and becomes TheTimer. A second driver while
    // one exists is fatal.
    TTimerISR();
    ~TTimerISR() override; // restores the timer; the timers still listed are left alone

    // Interrupts `rate` times a second, 19 to 1193181; a rate outside changes nothing.
    void SetRate(dword rate);
    void WaitForMs(dword ms);
    dword NumTimers();
    TTimer* Timer(dword i); // may be null
    // Both mask interrupts while they change the list: the handler walks it.
    void AddTimer(TTimer* t);
    void DelTimer(TTimer* t);

    void installISR();
    void removeISR();

protected:
    TPtrList* timerList = nullptr; // the registered timers; null when it could not be made
    bool installed = false;        // Timer_Isr is in the vector for this driver
};

// A software timer: counts the timer driver's interrupts while it is registered with it.
class TTimer : public TObject {
public:
    // A timer that runs out every maxTicks interrupts and registers with TheTimer (with none,
    // it registers nowhere). Its event has type 0x20000004 without a destination, 0x10000004
    // with one.
    TTimer(const char* name, dword event, unsigned char* data, dword maxTicks);
    TTimer(const char* name, dword event, void* dest, unsigned char* data, dword maxTicks);
    ~TTimer() override;

    void Tick(); // one more tick, never beyond maxTicks
    void Tock(); // one fewer, never below 0
    void SetMaxTicks(dword n);
    void Set(dword n);
    void Reset();
    bool TimedOut();  // ticks have reached maxTicks
    bool PostEvent(); // Reset, then post the event; true

protected:
    TEvent* timerEvent = nullptr; // owned; null when it could not be made
    volatile dword ticks = 0;
    volatile dword maxTicks = 0;
};

extern TTimerISR* TheTimer; // the current driver, null while there is none

// Shared by Timer_Isr and the foreground.
extern volatile dword clockTick;       // the divisor in force; 19886 (60 Hz) at start
extern volatile dword clockCounter;    // divisors summed since the previous handler last ran
extern volatile dword numTimers;       // list entries taken at the start of an interrupt
extern volatile dword timerCnt;        // the handler's index over the list
extern TTimer* volatile tmpTimer;      // the timer the handler is working on
extern InterruptHandler Old_Timer_Isr; // vector 8 before the driver was installed
#ifdef KIV20_CONSOLE
extern volatile dword value; // the count behind the text-screen trace
#endif

// The timer interrupt handler (IRQ 0, vector 8). It hands the interrupt on to the previous
// handler every 65536 divisor counts, so the time of day keeps its own rate.
void Timer_Isr();
