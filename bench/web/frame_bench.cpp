// What a program costs per step on the machine it runs on, native or in the browser: a port
// read (the interrupt controller's mask, which computes nothing), a bank switch against the copies
// a switch by copying makes (two 64 KB copies), and a frame of the guide's game (a cleared screen,
// walls, 50 bricks, the paddle, the ball, two lines of text, the blit). Prints one line a measure,
// "name value unit"; web/compare.py runs it both ways in one go and prints the ratios.
#include <kiv20/kit/sprite.h>
#include <kiv20/kit/surface.h>
#include <kiv20/kit/text.h>
#include <kiv20/tmemmgr.h>
#include <kiv20/tscreen.h>
#include <kiv20/tvesadrv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
constexpr dword kMode640x480 = 3; // the driver's mode number, as the guide's game picks it
constexpr int kRounds = 5;        // the best of several rounds: the least disturbed

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best time of `kRounds` rounds of `count` steps, in seconds a step.
template <class Step> double best(long count, Step step) {
    double fastest = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        for (long i = 0; i < count; ++i)
            step(i);
        fastest = std::min(fastest, secondsSince(start) / static_cast<double>(count));
    }
    return fastest;
}

volatile unsigned sink = 0;

void switchBank(unsigned bank) {
    REGS r{};
    r.w.ax = 0x4F05; // VBE: set the window's position
    r.w.bx = 0;      // window A
    r.w.dx = static_cast<unsigned short>(bank);
    int386(0x10, &r, &r);
}

// One frame of the guide's brick breaker, through the same engine calls it makes.
void frame(TScreen& screen, TVBuffer& ball, const kit::RomFont& font, long n) {
    kit::Surface surface = kit::Surface::Of(screen);
    screen.Clear(16);
    screen.PutFilledRect(0, 24, 639, 31, 17);
    screen.PutFilledRect(0, 32, 7, 479, 17);
    screen.PutFilledRect(632, 32, 639, 479, 17);
    for (sdword brick = 0; brick < 50; ++brick) {
        sdword x = 8 + (brick % 10) * 62, y = 64 + (brick / 10) * 18;
        screen.PutFilledRect(x + 1, y + 1, x + 60, y + 16, 22 + static_cast<dword>(brick / 10));
    }
    sdword paddle = 280 + static_cast<sdword>(n % 200) - 100;
    screen.PutFilledRect(paddle, 440, paddle + 79, 449, 18);
    kit::PutSprite(surface, paddle + 36, 432, ball, 0);
    kit::PrintText(surface, font, 10, 4, 20, kit::kTransparent, "SCORE %5ld", n);
    kit::PrintText(surface, font, 550, 4, 20, kit::kTransparent, "LIVES %u", 3u);
    screen.Blit();
}

} // namespace

int main() {
    TVesaDriver* driver = new TVesaDriver(kMode640x480, true);
    TScreen* screen = new TScreen();
    TVBuffer* ball = new TVBuffer("ball", 8, 8);
    ball->Clear(19);
    kit::RomFont font = kit::FindRomFont(16);

    double inp_ns = best(2'000'000, [](long) { sink = sink + inp(0x21); }) * 1e9;
    double switch_us = best(20'000, [](long i) { switchBank(static_cast<unsigned>(i & 1)); }) * 1e6;
    static unsigned char from[65536], to[65536];
    double copies_us = best(20'000,
                            [](long i) {
                                std::memcpy(to, from, sizeof to);
                                std::memcpy(from, to, sizeof from);
                                sink = sink + to[i & 0xFFFF];
                            }) *
                       1e6;
    double frame_us = best(200, [&](long n) { frame(*screen, *ball, font, n); }) * 1e6;

    delete ball;
    delete screen;
    delete driver;
    std::printf("inp %.2f ns\n", inp_ns);
    std::printf("bank_switch %.2f us\n", switch_us);
    std::printf("two_64k_copies %.2f us\n", copies_us);
    std::printf("paddle_frame %.1f us\n", frame_us);
    return 0;
}
