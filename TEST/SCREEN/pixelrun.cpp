// pixelrun: times the VESA driver and the screen in 1024 x 768 with 256 colours. Plots every
// pixel through the driver, then scrolls a captured picture off the screen through the screen's
// double buffer and draws colour stripes. The banner, headers and timings go to DEBUG.LOG.
#include "kiv20.h"
#include "tscreen.h"
#include "tvesadrv.h"

namespace {

constexpr dword kivPIXELRUN_MODE = 5; // 1024 x 768, 256 colours
constexpr const char* kivRULE =
    "----------------------------------------------------------------------------";

} // namespace

int main() {
    TVesaDriver* driver = new TVesaDriver(kivPIXELRUN_MODE, false);
    TScreen* screen = new TScreen();
    TheVideoDriver->Clear(kivGREEN);

    TraceOut(0x20000001, "%s~~\t%s~~%s~", kivRULE, "KIV 2.0 Diagnotics v1.0", kivRULE);
    TraceOut(0x20000001, "%s~Testing TVesaDriver::PutPixel(full screen)~", kivRULE);
    StartTiming();
    // The size and colours are asked afresh on every pass: the timing includes those calls.
    for (dword y = 0; y < TheScreen->Height(); ++y) {
        dword product = 0;
        for (dword x = 0; x < TheScreen->Width(); ++x) {
            TheVideoDriver->PutPixel(x, y, product % TheScreen->Colors());
            product += y;
        }
    }
    EndTiming();
    TraceOut(0x20000001, "Time taken: %s~", TimingString());
    Pause();

    TraceOut(0x20000001, "%s~Testing Virtual Scrolling (part screen)~", kivRULE);
    StartTiming();
    TVBuffer* picture = TheVideoDriver->GetBuffer(0, 0, TheScreen->MaxX(), TheScreen->MaxY() / 2);
    TheScreen->Clear(kivBLUE);
    TheScreen->Blit();
    for (sdword i = 1; i <= static_cast<sdword>(TheScreen->Width()); ++i) {
        TheScreen->PutBuffer(-i, 0, TheScreen->MaxX() - i, TheScreen->MaxY() / 2, picture);
        TheScreen->PutVLine(0, TheScreen->MaxY() / 2, TheScreen->MaxX() - i + 1, kivBLUE);
        TheScreen->Blit();
    }
    for (sdword i = 1; i <= static_cast<sdword>(TheScreen->Width()); ++i) {
        TheScreen->PutVLine(0, TheScreen->MaxY() / 2, i - 1, i % 256);
        TheScreen->Blit();
    }
    EndTiming();
    TraceOut(0x20000001, "Time taken: %s~", TimingString());
    Pause();
    delete picture;

    TraceOut(0x20000001, "Deleting--> TheScreen~");
    delete screen;
    delete driver;
    return 0;
}
