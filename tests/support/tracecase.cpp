// A small engine program for the tests: each argument names one situation of TraceOut, Pause
// or the files that only a process of its own can show (an exit, a key wait, another user).
// Built on the graphics and on the console engine; prints what it saw to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv20/kiv20.h"
#include "kiv20/tfile.h"
#include "kiv20/tscreen.h"

namespace {

void SayAtExit() {
    std::printf("atexit ran\n");
}

// The console build shows nothing without a screen; the graphics build has none yet.
void MakeScreen() {
#ifdef KIV20_CONSOLE
    new TScreen;
#endif
}

int Fatal() {
    std::atexit(SayAtExit);
    MakeScreen();
    TraceOut(kivTRACE_FATAL, "fatal %d~", 7);
    std::printf("went on\n");
    return 0;
}

int DisabledFatal() {
    Debug_Disable_Flag = true;
    TraceOut(kivTRACE_FATAL, "fatal~");
    std::printf("went on\n");
    return 0;
}

// Keys typed before the pause must not end it.
int PauseAfterTypeAhead() {
    delay(300); // lets the key script's first keys reach the BIOS buffer
    std::printf("keys waiting: %s\n", kbhit() ? "yes" : "no");
    Pause();
    std::printf("after the pause: %s\n", kbhit() ? "a key is waiting" : "no key is waiting");
    return 0;
}

// A message whose type asks for a key: the graphics build's logged information code with the
// wait bit (no kind, so no delay), the console build's error code.
int WaitingMessage() {
    MakeScreen();
#ifdef KIV20_CONSOLE
    TraceOut(kivTRACE_ERROR, "waits~");
#else
    TraceOut(kivTRACE_INFO | kivTRACE_WAIT, "waits~");
#endif
    std::printf("went on\n");
    return 0;
}

int NoScreen() {
    TraceOut(0x20000001, "lost~");
    std::printf("went on\n");
    return 0;
}

int TwoScreens() {
    MakeScreen();
    MakeScreen();
    std::printf("went on\n");
    return 0;
}

int CreateOverExisting() {
    TFile file(".", "W.DAT");
    std::printf("%s\n", file.Create() ? "created" : "refused");
    return 0;
}

struct Case {
    const char* name;
    int (*run)();
};

const Case cases[] = {
    {"fatal", Fatal},
    {"disabled-fatal", DisabledFatal},
    {"pause", PauseAfterTypeAhead},
    {"waiting-message", WaitingMessage},
    {"no-screen", NoScreen},
    {"two-screens", TwoScreens},
    {"create-over-existing", CreateOverExisting},
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 2)
        for (const Case& c : cases)
            if (std::strcmp(argv[1], c.name) == 0) return c.run();
    std::printf("usage: tracecase CASE\n");
    return 2;
}
