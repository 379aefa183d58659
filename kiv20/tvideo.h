// The video driver interface, the state that describes the current mode, and the engine's six
// video modes. Only one driver exists at a time; TheVideoDriver names it.
#pragma once

#include "tobject.h"
#include "tvbuffer.h"

// One engine mode: its resolution (pixels, or text columns and rows), colours and the VESA
// (for the text modes BIOS) mode number.
struct KivModeInfo {
    dword xres;
    dword yres;
    dword colors;
    dword vesaMode;
};

inline constexpr dword kivNUMBER_OF_MODES = 6;
inline constexpr dword kivFIRST_GRAPHICS_MODE = 2;
// Indexed by engine mode number. Both text modes are BIOS mode 3, so a VESA number does not
// always name one engine mode.
extern const KivModeInfo VesaModeData[kivNUMBER_OF_MODES];

// The video driver interface and the state of the current mode (one driver at a time,
// TheVideoDriver).
class TVideoDriver : public TObject {
public:
    explicit TVideoDriver(const char* name) : TObject(name) {}
    ~TVideoDriver() override {}

    virtual dword Width() = 0;
    virtual dword Height() = 0;
    virtual dword Colors() = 0;
    virtual dword Modes() = 0;
    virtual dword MaxX() = 0;
    virtual dword MaxY() = 0;
    virtual dword MaxColor() = 0;
    virtual dword PixelSize() = 0;
    // flag true lets the BIOS clear video memory, false keeps it.
    virtual bool SetMode(dword mode, bool flag) = 0;
    virtual dword GetMode() = 0;
    virtual bool InGraphicsMode() = 0;
    virtual bool InTextMode() = 0;
    virtual dword GetSpeed() = 0;
    virtual bool Clear(dword colour) = 0;
    virtual bool PutPixel(sdword x, sdword y, dword colour) = 0;
    virtual dword GetPixel(sdword x, sdword y) = 0;
    virtual bool PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) = 0;
    virtual bool PutVLine(sdword y1, sdword y2, sdword x, dword colour) = 0; // rows, then column
    virtual bool PutHLine(sdword x1, sdword x2, sdword y, dword colour) = 0; // columns, then row
    virtual bool PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) = 0;
    virtual bool PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) = 0;
    virtual TVBuffer* GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2) = 0;
    virtual void EnableMouseDrawMode() { inMouseDrawMode = true; }
    virtual void DisableMouseDrawMode() { inMouseDrawMode = false; }

    // The base driver has no screen of its own: the text goes to standard output, each '~' as a
    // new line except one met at column theWidth. The position and colours are not used. Returns
    // the number of line breaks.
    dword PutText(sdword x, sdword y, dword foreground, dword background, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // The state of the current mode, set by the concrete driver.
    bool inDebugMode;
    bool inMouseDrawMode;
    bool inGraphicsMode;
    dword theOldMode;
    dword theMode;
    dword theWidth;
    dword theHeight;
    dword theColors;
    dword thePixelSize;
    dword theMaxX;
    dword theMaxY;
    dword theMaxColor;
    dword theSpeed;
};

extern TVideoDriver* TheVideoDriver; // the driver, null while there is none
