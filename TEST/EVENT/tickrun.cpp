// tickrun: installs the keyboard and timer drivers, runs two software timers and reports every
// change of the keyboard's event record until Esc is pressed, then takes it all down again.
#include <cstdint>
#include <cstdio>

#include "kiv20.h"
#include "tevent.h"
#include "tkeybrd.h"
#include "tmemmgr.h"
#include "tscreen.h"
#include "ttimer.h"

// The last keyboard event shown. (TFont and TBorder, the console screen's placeholders, come
// with tscreen.h.)
TEvent tmpEvent;

namespace {

constexpr int kivCLEAR_LINES = 50;
constexpr dword kivINFO_LOGGED = 0x20000001;
constexpr dword kivESC_PRESSED = 1001;

// Scrolls the console clear.
void ClrScr() {
    for (int i = 0; i < kivCLEAR_LINES; ++i)
        std::printf("\n");
}

void ReportTimers() {
    unsigned long count = TheTimer ? TheTimer->NumTimers() : 0;
    TraceOut(kivINFO_LOGGED, "TheTimer is currently running %lu TTimers~", count);
}

// Shows every change of keyEvent until Esc goes down.
void WatchKeys() {
    for (;;) {
        if (keyEvent.theEvent == kivESC_PRESSED) return;
        if (keyEvent.theEvent == tmpEvent.theEvent && keyEvent.theData == tmpEvent.theData) {
            _dos_keywait(); // keyEvent changes only in an interrupt
            continue;
        }
        // Masked, so the copy is never half old and half new.
        _disable();
        MemCopy(reinterpret_cast<unsigned char*>(&tmpEvent),
                reinterpret_cast<unsigned char*>(&keyEvent), sizeof(TEvent));
        _enable();
        dword modifiers = static_cast<dword>(reinterpret_cast<std::uintptr_t>(tmpEvent.theData));
        unsigned char c = TheKeyboard ? TheKeyboard->AsAscii(tmpEvent.theEvent, modifiers) : 0;
        TraceOut(kivINFO_LOGGED,
                 "Stored Keyboard Status == ~\t  tmpEvent.theType  == %lu~\t  tmpEvent.theEvent "
                 "== %lu~\t  tmpEvent.theDest  == %p~\t  tmpEvent.theData  == %p~\t  AsAscii    "
                 "       == %c~",
                 static_cast<unsigned long>(tmpEvent.theType),
                 static_cast<unsigned long>(tmpEvent.theEvent), tmpEvent.theDest,
                 static_cast<void*>(tmpEvent.theData), c);
    }
}

} // namespace

int main() {
    ClrScr();
    std::printf("KIV 2.0 Game Engine\n");
    std::printf("TEvent::Diagnotics v1.0\n");
    std::printf("\n");
    TScreen* screen = new TScreen;
    TraceOut(kivINFO_LOGGED, "TEvent::Diagnostics v1.0~------------------------~");

    TraceOut(kivINFO_LOGGED, "Creating--> TheKeyboard~");
    TheKeyboard = new TKeyboard;
    TraceOut(kivINFO_LOGGED, "Creating--> TheTimer~");
    TheTimer = new TTimerISR;
    ReportTimers();
    TraceOut(kivINFO_LOGGED, "Creating--> TTimer1~");
    TTimer* timer1 = new TTimer("timer1 ticker", 0xF0000001, nullptr, 500);
    ReportTimers();
    TraceOut(kivINFO_LOGGED, "Creating--> TTimer2~");
    TTimer* timer2 =
        new TTimer("timer2 ticker", 0xFFFFFFFF, reinterpret_cast<unsigned char*>(0x0F0F0F0F), 100);
    ReportTimers();

    WatchKeys();

    ReportTimers();
    TraceOut(kivINFO_LOGGED, "Deleting--> TTimer2~");
    delete timer2;
    ReportTimers();
    TraceOut(kivINFO_LOGGED, "Deleting--> TTimer1~");
    delete timer1;
    ReportTimers();
    TraceOut(kivINFO_LOGGED, "Deleting--> TheTimer~");
    delete TheTimer;
    TraceOut(kivINFO_LOGGED, "Deleting--> TheKeyboard~");
    delete TheKeyboard;
    TraceOut(kivTRACE_INFO, "Deleting--> TheScreen~"); // a second's pause, then the screen goes
    delete screen;
    return 0;
}
