// The screen. Programs and TraceOut include this header in either build: the console build's
// text console, or the graphics screen below.
#pragma once

#ifdef KIV20_CONSOLE
#include "tconscrn.h"
#else

#include "tvbuffer.h"
#include "tvideo.h"

// The program's drawing surface: everything is drawn into a double buffer the size of the
// mode, and Blit copies what changed (one bounding rectangle) to video memory through
// TheVideoDriver. Questions about the mode go to the driver. Only one screen exists at a time,
// and only while a driver does.
class TScreen : public TObject {
public:
    TScreen(); // for the mode the driver is in
    // Asks the driver for the mode first (flag as for SetMode); its answer is not looked at.
    TScreen(dword mode, bool flag);
    ~TScreen() override; // does not change the video mode

    // The driver's answers; 0 (text mode) while there is no driver.
    dword Width();
    dword Height();
    dword Colors();
    dword MaxX();
    dword MaxY();
    dword MaxColor();
    dword PixelSize();
    dword GetMode();
    dword GetSpeed();
    bool InGraphicsMode();
    bool InTextMode();
    // The driver's mode change, then the double buffer resized to the new mode. Neither the
    // picture nor the dirty rectangle is touched.
    bool SetMode(dword mode, bool flag);

    // Into the double buffer, not video memory. HitRegion marks a rectangle for the next Blit().
    unsigned char* PtrOf(dword x, dword y);
    dword AddrOf(dword x, dword y);
    void HitRegion(sdword x1, sdword y1, sdword x2, sdword y2);

    // The double buffer's operations, each first marking what it covers (GetPixel nothing).
    // False (0) without a driver or a double buffer, and then nothing is marked.
    bool Clear(dword colour);
    dword GetPixel(sdword x, sdword y);
    bool PutPixel(sdword x, sdword y, dword colour);
    bool PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    bool PutVLine(sdword y1, sdword y2, sdword x, dword colour); // rows first, column last
    bool PutHLine(sdword x1, sdword x2, sdword y, dword colour); // columns first, row last
    bool PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    bool PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    bool PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src);
    // Not part of this version (the double buffer's answers: null and false); the driver's
    // GetBuffer copies a screen rectangle.
    TVBuffer* GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2);
    bool GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* dest);

    // Copies the dirty rectangle to video memory and makes the region clean; false when there
    // was nothing to copy or the driver refused.
    bool Blit();
    // Copies the given rectangle; the dirty rectangle stays as it was.
    bool Blit(sdword x1, sdword y1, sdword x2, sdword y2);

    // To the double buffer's PutText (which draws nothing) or, without a double buffer, to the
    // base driver's, which prints it. The low 8 bits of that answer.
    dword PutText(sdword x, sdword y, dword foreground, dword background, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    TVBuffer* doubleBuffer = nullptr; // owned; null only when it could not be created
    bool regionDirty = false;
    sdword regionX1 = 0; // the dirty rectangle, inclusive, as the drawing calls gave it
    sdword regionY1 = 0;
    sdword regionX2 = 0;
    sdword regionY2 = 0;

private:
    void Check();  // the exit handler, the driver and the single screen
    void Create(); // the double buffer, then TheScreen
    bool CanDraw() const { return TheVideoDriver && doubleBuffer; }
};

extern TScreen* TheScreen; // the screen, null while there is none

// Deletes TheScreen if there is one; registered with atexit by every construction.
void RemoveTheScreen();

#endif
