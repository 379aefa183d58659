#include "ttimer.h"

#include <cstdint>

#include "tptrlist.h"

TTimerISR* TheTimer = nullptr;
volatile dword clockTick = kivPIT_CLOCK / kivTIMER_RATE;
volatile dword clockCounter = 0;
volatile dword numTimers = 0;
volatile dword timerCnt = 0;
TTimer* volatile tmpTimer = nullptr;
InterruptHandler Old_Timer_Isr = nullptr;
#ifdef KIV20_CONSOLE
volatile dword value = 0;
#endif

namespace {

bool WaitForTraceOut(dword ms) {
    if (!TheTimer) return false;
    TheTimer->WaitForMs(ms);
    return true;
}

constexpr unsigned kivTIMER_VECTOR = 8;
constexpr unsigned kivPIT_COMMAND = 0x43;
constexpr unsigned kivPIT_CHANNEL0 = 0x40;
constexpr unsigned kivPIT_RATE_GENERATOR = 0x34; // channel 0, low then high byte, mode 2
constexpr unsigned kivPIC_COMMAND = 0x20;
constexpr unsigned kivEND_OF_INTERRUPT = 0x20;
constexpr dword kivSYSTEM_DIVISOR = 65536; // the divisor of the system's own 18.2 Hz clock
constexpr dword kivLOWEST_RATE = 19;       // the divisor must fit 16 bits
constexpr dword kivTIMER_LIST_SIZE = 100;
constexpr dword kivTIMER_EVENT = 0x20000004;
constexpr dword kivTIMER_DEST_EVENT = 0x10000004;

// Timer drivers whose handler is in the vector. Only the first records the vector it replaces,
// so the handler never hands an interrupt on to itself.
dword installedDrivers = 0;

#ifdef KIV20_CONSOLE
constexpr dword kivTRACE_WORDS = 80;                    // two rows of the colour text screen
constexpr std::uintptr_t kivTRACE_INTERRUPTS = 0xB8000; // rows 0 and 1
constexpr std::uintptr_t kivTRACE_DRIVER = 0xB8500;     // rows 8 and 9
constexpr std::uintptr_t kivTRACE_LIST = 0xB8A00;       // rows 16 and 17

volatile dword* TraceRows(std::uintptr_t address) {
    return reinterpret_cast<volatile dword*>(address);
}

// A moving pattern on the text screen that shows the handler running.
void TraceCount(std::uintptr_t address) {
    volatile dword* words = TraceRows(address);
    for (dword i = 0; i < kivTRACE_WORDS; ++i) {
        words[i] = value;
        value = value + 1;
    }
}

void TraceIndex() {
    volatile dword* words = TraceRows(kivTRACE_LIST);
    for (dword i = 0; i < kivTRACE_WORDS; ++i)
        words[i] = timerCnt;
}
#endif

} // namespace

void Timer_Isr() {
    _disable();
#ifdef KIV20_CONSOLE
    TraceCount(kivTRACE_INTERRUPTS);
#endif
    if (TTimerISR* driver = TheTimer) {
        numTimers = driver->NumTimers();
#ifdef KIV20_CONSOLE
        TraceCount(kivTRACE_DRIVER);
#endif
        for (timerCnt = 0; timerCnt < numTimers;) {
#ifdef KIV20_CONSOLE
            TraceIndex();
#endif
            tmpTimer = driver->Timer(timerCnt);
            if (TTimer* timer = tmpTimer) {
                timer->Tick();
                if (timer->TimedOut() && timer->PostEvent()) timer->Reset();
            }
            timerCnt = timerCnt + 1;
        }
    }
    clockCounter = clockCounter + clockTick;
    if (clockCounter >= kivSYSTEM_DIVISOR) {
        clockCounter = clockCounter - kivSYSTEM_DIVISOR;
        _enable();
        // The previous handler keeps the time of day and ends the interrupt itself.
        if (Old_Timer_Isr) {
            Old_Timer_Isr();
        } else {
            outp(kivPIC_COMMAND, kivEND_OF_INTERRUPT);
        }
    } else {
        _enable();
        outp(kivPIC_COMMAND, kivEND_OF_INTERRUPT);
    }
}

TTimerISR::TTimerISR() : TObject("KIV 2.0 Timer Interrupt Driver") {
    if (TheTimer)
        TraceOut(kivTRACE_FATAL,
                 "In--> TTimerISR() CONSTRUCTOR~Attempting to create TheTimer more than once~");
    timerList = new TPtrList("KIV 2.0 Internal Timer PtrList", kivTIMER_LIST_SIZE);
    installed = false;
    installISR();
    TheTimer = this;
    kivTraceOutHooks.waitForMs = WaitForTraceOut;
}

TTimerISR::~TTimerISR() {
    if (installed) removeISR();
    // Out of the handler's sight before the list goes.
    if (TheTimer == this) TheTimer = nullptr;
    delete timerList;
    timerList = nullptr;
}

void TTimerISR::SetRate(dword rate) {
    if (rate < kivLOWEST_RATE || rate > kivPIT_CLOCK) return;
    clockCounter = 0;
    clockTick = kivPIT_CLOCK / rate;
    outp(kivPIT_COMMAND, kivPIT_RATE_GENERATOR);
    outp(kivPIT_CHANNEL0, clockTick & 0xFF);
    outp(kivPIT_CHANNEL0, (clockTick >> 8) & 0xFF);
}

void TTimerISR::WaitForMs(dword ms) {
    delay(ms);
}

dword TTimerISR::NumTimers() {
    return timerList ? timerList->NumPtrs() : 0;
}

TTimer* TTimerISR::Timer(dword i) {
    return timerList ? reinterpret_cast<TTimer*>(timerList->ElemPtr(i)) : nullptr;
}

void TTimerISR::AddTimer(TTimer* t) {
    if (!t || !timerList) return;
    // Adding can move the list's storage under the handler's walk.
    _disable();
    timerList->AddPtr(reinterpret_cast<unsigned char*>(t));
    _enable();
}

void TTimerISR::DelTimer(TTimer* t) {
    if (!t || !timerList) return;
    _disable();
    timerList->DelPtr(reinterpret_cast<unsigned char*>(t));
    _enable();
}

void TTimerISR::installISR() {
    if (installed) {
        TraceOut(kivTRACE_ERROR,
                 "In--> TTimerISR()::installISR()~Attempting to install the timer ISR more than "
                 "once~");
        return;
    }
    if (installedDrivers == 0) {
        Old_Timer_Isr = _dos_getvect(kivTIMER_VECTOR);
        _dos_setvect(kivTIMER_VECTOR, Timer_Isr);
    }
    ++installedDrivers;
    SetRate(kivTIMER_RATE);
    installed = true;
}

void TTimerISR::removeISR() {
    if (!installed) {
        TraceOut(kivTRACE_ERROR,
                 "In--> TTimerISR()::removeISR()~The timer ISR has already been removed~");
        return;
    }
    if (--installedDrivers == 0) {
        // Divisor 0 stands for 65536: the system's own rate.
        outp(kivPIT_COMMAND, kivPIT_RATE_GENERATOR);
        outp(kivPIT_CHANNEL0, 0);
        outp(kivPIT_CHANNEL0, 0);
        _dos_setvect(kivTIMER_VECTOR, Old_Timer_Isr);
    }
    installed = false;
}

TTimer::TTimer(const char* name, dword event, unsigned char* data, dword maxTicks)
    : TObject(name), timerEvent(new TEvent(kivTIMER_EVENT, event, data)), maxTicks(maxTicks) {
    if (TheTimer) TheTimer->AddTimer(this);
}

TTimer::TTimer(const char* name, dword event, void* dest, unsigned char* data, dword maxTicks)
    : TObject(name), timerEvent(new TEvent(kivTIMER_DEST_EVENT, dest, event, data)),
      maxTicks(maxTicks) {
    if (TheTimer) TheTimer->AddTimer(this);
}

TTimer::~TTimer() {
    if (TheTimer) TheTimer->DelTimer(this);
    delete timerEvent;
}

void TTimer::Tick() {
    if (ticks < maxTicks) ticks = ticks + 1;
}

void TTimer::Tock() {
    if (ticks > 0) ticks = ticks - 1;
}

void TTimer::SetMaxTicks(dword n) {
    maxTicks = n;
}

void TTimer::Set(dword n) {
    ticks = n;
}

void TTimer::Reset() {
    ticks = 0;
}

bool TTimer::TimedOut() {
    return ticks >= maxTicks;
}

bool TTimer::PostEvent() {
    Reset();
    if (timerEvent) timerEvent->Post();
    return true;
}
