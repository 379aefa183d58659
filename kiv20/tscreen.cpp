#include "tscreen.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

TScreen* TheScreen = nullptr;

namespace {
constexpr dword kivTEXT_AREA_SIZE = 2048;

bool ShowTraceOut(dword colour, const char* text) {
    if (!TheScreen) return false;
    // In a graphics mode messages reach only the log.
    if (colour && !TheScreen->InGraphicsMode())
        TheScreen->PutText(0, 0, colour, kivBLACK, "%s", text);
    return true;
}
} // namespace

TScreen::TScreen() : TObject("KIV 2.0 Video Driver") {
    Check();
    Create();
}

TScreen::TScreen(dword mode, bool flag) : TObject("KIV 2.0 Video Driver") {
    Check();
    if (TheVideoDriver) TheVideoDriver->SetMode(mode, flag);
    Create();
}

void TScreen::Check() {
    // Registered after the driver's handler, so at exit the screen goes first.
    std::atexit(RemoveTheScreen);
    if (!TheVideoDriver)
        TraceOut(kivTRACE_FATAL,
                 "Error. Attempting to create the TScreen object before creating the "
                 "TVideoDriver!~");
    if (TheScreen)
        TraceOut(kivTRACE_FATAL, "Error. Attempting to create TheScreen when it already exists!~");
}

void TScreen::Create() {
    if (TheVideoDriver)
        doubleBuffer = new TVBuffer("KIV 2.0 Video Double Buffer", TheVideoDriver->Width(),
                                    TheVideoDriver->Height());
    TheScreen = this;
    kivTraceOutHooks.showOnScreen = ShowTraceOut;
    regionDirty = false;
}

TScreen::~TScreen() {
    delete doubleBuffer;
    doubleBuffer = nullptr;
    if (TheScreen == this) TheScreen = nullptr;
}

void RemoveTheScreen() {
    if (TheScreen) delete TheScreen;
}

dword TScreen::Width() {
    return TheVideoDriver ? TheVideoDriver->Width() : 0;
}
dword TScreen::Height() {
    return TheVideoDriver ? TheVideoDriver->Height() : 0;
}
dword TScreen::Colors() {
    return TheVideoDriver ? TheVideoDriver->Colors() : 0;
}
dword TScreen::MaxX() {
    return TheVideoDriver ? TheVideoDriver->MaxX() : 0;
}
dword TScreen::MaxY() {
    return TheVideoDriver ? TheVideoDriver->MaxY() : 0;
}
dword TScreen::MaxColor() {
    return TheVideoDriver ? TheVideoDriver->MaxColor() : 0;
}
dword TScreen::PixelSize() {
    return TheVideoDriver ? TheVideoDriver->PixelSize() : 0;
}
dword TScreen::GetMode() {
    return TheVideoDriver ? TheVideoDriver->GetMode() : 0;
}
dword TScreen::GetSpeed() {
    return TheVideoDriver ? TheVideoDriver->GetSpeed() : 0;
}
bool TScreen::InGraphicsMode() {
    return TheVideoDriver && TheVideoDriver->InGraphicsMode();
}
bool TScreen::InTextMode() {
    return !TheVideoDriver || !TheVideoDriver->InGraphicsMode();
}

bool TScreen::SetMode(dword mode, bool flag) {
    if (!TheVideoDriver) return false;
    if (!TheVideoDriver->SetMode(mode, flag)) return false;
    return doubleBuffer && doubleBuffer->ReSize(TheVideoDriver->Width(), TheVideoDriver->Height());
}

unsigned char* TScreen::PtrOf(dword x, dword y) {
    return doubleBuffer ? doubleBuffer->PtrOf(x, y) : nullptr;
}

dword TScreen::AddrOf(dword x, dword y) {
    return doubleBuffer ? doubleBuffer->AddrOf(x, y) : 0;
}

void TScreen::HitRegion(sdword x1, sdword y1, sdword x2, sdword y2) {
    if (!TheVideoDriver) return;
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (!regionDirty) {
        regionX1 = x1;
        regionY1 = y1;
        regionX2 = x2;
        regionY2 = y2;
    } else {
        if (x1 < regionX1) regionX1 = x1;
        if (y1 < regionY1) regionY1 = y1;
        if (x2 > regionX2) regionX2 = x2;
        if (y2 > regionY2) regionY2 = y2;
    }
    regionDirty = true;
}

bool TScreen::Clear(dword colour) {
    if (!CanDraw()) return false;
    HitRegion(0, 0, TheVideoDriver->MaxX(), TheVideoDriver->MaxY());
    return doubleBuffer->Clear(colour);
}

dword TScreen::GetPixel(sdword x, sdword y) {
    return CanDraw() ? doubleBuffer->GetPixel(x, y) : 0;
}

bool TScreen::PutPixel(sdword x, sdword y, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x, y, x, y);
    return doubleBuffer->PutPixel(x, y, colour);
}

bool TScreen::PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x1, y1, x2, y2);
    return doubleBuffer->PutLine(x1, y1, x2, y2, colour);
}

bool TScreen::PutVLine(sdword y1, sdword y2, sdword x, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x, y1, x, y2);
    return doubleBuffer->PutVLine(y1, y2, x, colour);
}

bool TScreen::PutHLine(sdword x1, sdword x2, sdword y, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x1, y, x2, y);
    return doubleBuffer->PutHLine(x1, x2, y, colour);
}

bool TScreen::PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x1, y1, x2, y2);
    return doubleBuffer->PutRect(x1, y1, x2, y2, colour);
}

bool TScreen::PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) {
    if (!CanDraw()) return false;
    HitRegion(x1, y1, x2, y2);
    return doubleBuffer->PutFilledRect(x1, y1, x2, y2, colour);
}

bool TScreen::PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) {
    if (!CanDraw()) return false;
    HitRegion(x1, y1, x2, y2);
    return doubleBuffer->PutBuffer(x1, y1, x2, y2, src);
}

TVBuffer* TScreen::GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2) {
    return CanDraw() ? doubleBuffer->GetBuffer(x1, y1, x2, y2) : nullptr;
}

bool TScreen::GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* dest) {
    return CanDraw() && doubleBuffer->GetBuffer(x1, y1, x2, y2, dest);
}

bool TScreen::Blit() {
    if (!CanDraw() || !regionDirty) return false;
    const bool done =
        TheVideoDriver->PutBuffer(regionX1, regionY1, regionX2, regionY2, doubleBuffer);
    regionDirty = false;
    return done;
}

bool TScreen::Blit(sdword x1, sdword y1, sdword x2, sdword y2) {
    if (!CanDraw()) return false;
    return TheVideoDriver->PutBuffer(x1, y1, x2, y2, doubleBuffer);
}

dword TScreen::PutText(sdword x, sdword y, dword foreground, dword background, const char* format,
                       ...) {
    char text[kivTEXT_AREA_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args); // a longer text is cut to fit
    va_end(args);
    dword shown = 0;
    if (doubleBuffer)
        shown = doubleBuffer->PutText(x, y, foreground, background, "%s", text);
    else if (TheVideoDriver)
        shown = TheVideoDriver->TVideoDriver::PutText(x, y, foreground, background, "%s", text);
    return shown & 0xFF;
}
