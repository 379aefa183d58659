// Paint: draw with the mouse on KIV 2.0 and its kit. The left button draws in the colour picked
// from the box row at the top (each box sounds its own note), the right button rubs out, C
// clears the canvas with a little tune, Esc ends with another. Every press, move and release is
// taken from the kit's mouse queue in order, so a quick stroke or click between two frames still
// draws.
#include <algorithm>
#include <cstdlib>

#include <kiv20/kit/frameclock.h>
#include <kiv20/kit/keyqueue.h>
#include <kiv20/kit/keys.h>
#include <kiv20/kit/mouse.h>
#include <kiv20/kit/sound.h>
#include <kiv20/kit/start.h>
#include <kiv20/kit/text.h>
#include <kiv20/tkeybrd.h>
#include <kiv20/tscreen.h>
#include <kiv20/ttimer.h>
#include <kiv20/tvesadrv.h>

namespace {

constexpr dword kMode640x480 = 3;
constexpr sdword kWidth = 640, kHeight = 480;
constexpr sdword kBoxWidth = 40, kBoxHeight = 24; // the 16 colour boxes along the top
constexpr sdword kStatusTop = kHeight - 20;       // the status line below the canvas
constexpr dword kCanvas = kivWHITE, kFrame = kivDARKGRAY, kText = kivBLACK;
constexpr dword kPickHz = 200, kPickStepHz = 50, kPickMs = 80; // colour c sounds 200 + 50c Hz
constexpr dword kPickRestMs = 40; // so that quick picks are heard apart
constexpr char kClearTune[] = "T200 L16 O5 C E G > C";
constexpr char kByeTune[] = "T180 L8 O4 G E C";

struct Paint {
    dword colour = kivBLACK;
    bool drawing = false; // a button went down on the canvas and is still held
    sdword lastX = 0, lastY = 0;
    dword strokes = 0;
};

bool OnCanvas(sdword y) {
    return y >= kBoxHeight && y < kStatusTop;
}

void DrawBoxes(TScreen& screen, const Paint& p) {
    for (dword c = 0; c < 16; ++c) {
        sdword x = static_cast<sdword>(c) * kBoxWidth;
        screen.PutFilledRect(x, 0, x + kBoxWidth - 1, kBoxHeight - 1, c);
        dword edge = c == p.colour ? (c == kivYELLOW ? kivRED : kivYELLOW) : kFrame;
        screen.PutRect(x, 0, x + kBoxWidth - 1, kBoxHeight - 1, edge);
    }
}

void DrawStatus(TScreen& screen, const kit::RomFont& font, const char* text) {
    screen.PutFilledRect(0, kStatusTop, kWidth - 1, kHeight - 1, kivLIGHTGRAY);
    kit::DrawText(kit::Surface::Of(screen), font, 8, kStatusTop + 2, kText, kit::kTransparent,
                  text);
}

void ClearCanvas(TScreen& screen) {
    screen.PutFilledRect(0, kBoxHeight, kWidth - 1, kStatusTop - 1, kCanvas);
}

// A line on the canvas only: a stroke that leaves it is cut at its edge.
void Stroke(TScreen& screen, sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (OnCanvas(y1) && OnCanvas(y2)) {
        screen.PutLine(x1, y1, x2, y2, colour);
        return;
    }
    sdword steps = std::max(std::abs(x2 - x1), std::abs(y2 - y1));
    for (sdword i = 0; i <= steps; ++i) {
        sdword x = steps ? x1 + (x2 - x1) * i / steps : x1;
        sdword y = steps ? y1 + (y2 - y1) * i / steps : y1;
        if (OnCanvas(y)) screen.PutPixel(x, y, colour);
    }
}

// One event of the mouse: a press on a box picks its colour; on the canvas, a press starts a
// stroke and each move with the button still held draws it on.
void Handle(TScreen& screen, kit::TSound& sound, Paint& p, const kit::MouseEvent& e) {
    dword button = (e.buttons | e.released) & (kit::kMouseLeft | kit::kMouseRight);
    dword ink = (button & kit::kMouseLeft) ? p.colour : kCanvas;
    if ((e.pressed & kit::kMouseLeft) && e.y < kBoxHeight) {
        p.colour = static_cast<dword>(e.x / kBoxWidth);
        DrawBoxes(screen, p);
        sound.Tone(kPickHz + kPickStepHz * p.colour, kPickMs);
        sound.Silence(kPickRestMs);
        return;
    }
    if (e.pressed && OnCanvas(e.y)) {
        p.drawing = true;
        ++p.strokes;
        screen.PutPixel(e.x, e.y, ink);
    } else if (p.drawing && e.moved) {
        Stroke(screen, p.lastX, p.lastY, e.x, e.y, ink);
    }
    if (p.drawing && !(e.buttons & (kit::kMouseLeft | kit::kMouseRight))) p.drawing = false;
    p.lastX = e.x;
    p.lastY = e.y;
}

// Taps from the key queue: false once Esc is pressed.
bool HandleKeys(kit::TKeyQueue& keys, kit::TSound& sound, TScreen& screen) {
    kit::KeyTransition t;
    while (keys.Pop(&t)) {
        if (!t.pressed) continue;
        if (t.key == kit::kKeyEsc) return false;
        if (t.key == kit::kKeyC) {
            ClearCanvas(screen);
            sound.Play(kClearTune);
        }
    }
    return true;
}

} // namespace

int main() {
    kit::QuietStart(); // the engine's reports go to DEBUG.LOG only
    TVesaDriver* driver = new TVesaDriver(kMode640x480, true);
    TScreen* screen = new TScreen();
    TKeyboard* keyboard = new TKeyboard();
    TTimerISR* timer = new TTimerISR();
    kit::TKeyQueue* keys = new kit::TKeyQueue();
    kit::TFrameClock* clock = new kit::TFrameClock(60);
    kit::TMouse* mouse = new kit::TMouse(kWidth, kHeight);
    kit::TSound* sound = new kit::TSound();
    kit::RomFont font = kit::FindRomFont(16);

    Paint paint;
    screen->Clear(kFrame);
    ClearCanvas(*screen);
    DrawBoxes(*screen, paint);
    DrawStatus(*screen, font,
               mouse->Installed() ? "Left: draw  Right: rub out  C: clear  Esc: end"
                                  : "No mouse driver - Esc: end");
    screen->Blit();

    bool running = true;
    while (running) {
        clock->WaitForTick();
        kit::MouseEvent e;
        while (mouse->Pop(&e))
            Handle(*screen, *sound, paint, e);
        running = HandleKeys(*keys, *sound, *screen);
        screen->Blit();
    }
    // What is still on its way is drawn (and sounded) too; the goodbye plays out, then a last
    // look until a key.
    kit::MouseEvent e;
    while (mouse->Pop(&e))
        Handle(*screen, *sound, paint, e);
    screen->Blit();
    sound->Play(kByeTune);
    while (sound->Playing())
        clock->WaitForTick();
    kit::PrintText(kit::Surface::Of(*screen), font, 8, kStatusTop + 2, kText, kivLIGHTGRAY,
                   "%u strokes - press a key to end                  ", paint.strokes);
    screen->Blit();
    keyboard->Flush();
    keyboard->WaitForKeypress();

    delete sound;
    delete mouse;
    delete clock;
    delete keys;
    delete timer;
    delete keyboard;
    delete screen;
    delete driver;
    return 0;
}
