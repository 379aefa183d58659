// traceout: sends one logged information message through the console build's TraceOut.
#include <cstdio>

#include "kiv20.h"
#include "tscreen.h"

namespace {

constexpr int kivCLEAR_LINES = 50;

// Scrolls the console clear.
void ClrScr() {
    for (int i = 0; i < kivCLEAR_LINES; ++i)
        std::printf("\n");
}

} // namespace

int main() {
    ClrScr();
    std::printf("KIV 2.0 Game Engine\n");
    std::printf("TScreen::Diagnotics v1.0\n");
    std::printf("\n");
    TScreen* screen = new TScreen;
    TraceOut(0x20000001, "1234567890~");
    delete screen;
    return 0;
}
