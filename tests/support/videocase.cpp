// A small graphics-build program for the tests: each argument names one situation of the video
// driver or the screen that ends the program, so only a process of its own can show it. Prints
// what it saw to standard output; at exit it prints the VESA mode the card was left in.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv20/kiv20.h"
#include "kiv20/tscreen.h"
#include "kiv20/tvesadrv.h"

namespace {

// Registered before any driver, so it runs after the driver's and the screen's exit handlers.
void SayModeAtExit() {
    REGS r{};
    r.w.ax = 0x4F03;
    int386(0x10, &r, &r);
    std::printf("mode at exit: %x\n", r.w.bx);
}

} // namespace

int main(int argc, char** argv) {
    std::atexit(SayModeAtExit);
    Debug_Ms_Delay = 0;
    const char* what = argc > 1 ? argv[1] : "";
    if (!std::strcmp(what, "driver")) {
        new TVesaDriver(5, false);
    } else if (!std::strcmp(what, "text-mode")) {
        new TVesaDriver(0, true);
    } else if (!std::strcmp(what, "second-driver")) {
        new TVesaDriver(5, false);
        new TVesaDriver(3, true);
    } else if (!std::strcmp(what, "screen-first")) {
        new TScreen();
    } else if (!std::strcmp(what, "second-screen")) {
        new TVesaDriver(5, false);
        new TScreen();
        new TScreen();
    } else if (!std::strcmp(what, "fatal-in-graphics")) {
        new TVesaDriver(2, false);
        new TScreen();
        std::printf("before the message\n");
        TraceOut(kivTRACE_FATAL, "fatal in graphics~");
    } else if (!std::strcmp(what, "left-alone")) {
        // Neither deleted: the exit handlers remove the screen, then the driver.
        new TVesaDriver(4, true);
        new TScreen(3, true);
        std::printf("screen %ux%u\n", TheScreen->Width(), TheScreen->Height());
        std::exit(0);
    } else {
        std::printf("unknown case %s\n", what);
        return 2;
    }
    std::printf("went on\n");
    return 0;
}
