// The VESA driver: 256-colour packed-pixel modes through the VESA BIOS (VBE 1.2 or later), video
// memory reached through the card's bank-switched windows.
#pragma once

#include "tvideo.h"

// The VESA driver: 256-colour modes through the VESA BIOS, on pages of banked video memory.
class TVesaDriver : public TVideoDriver {
public:
    // Engine mode 3 (640 x 480), video memory cleared.
    TVesaDriver();
    // Engine mode `mode` (above 5 taken as 5); flag false keeps video memory as it is.
    TVesaDriver(dword mode, bool flag);
    // Brings back the mode the program started in, when the driver changed it.
    ~TVesaDriver() override;

    dword Width() override { return theWidth; }
    dword Height() override { return theHeight; }
    dword Colors() override { return theColors; }
    dword Modes() override { return kivNUMBER_OF_MODES; }
    dword MaxX() override { return theMaxX; }
    dword MaxY() override { return theMaxY; }
    dword MaxColor() override { return theMaxColor; }
    dword PixelSize() override { return thePixelSize; }
    // Sets the mode and derives the windows, banks and pages from what the BIOS reports. A
    // refused mode changes nothing.
    bool SetMode(dword mode, bool flag) override;
    dword GetMode() override { return theMode; }
    bool InGraphicsMode() override { return inGraphicsMode; }
    bool InTextMode() override { return !inGraphicsMode; }
    dword GetSpeed() override { return theSpeed; }

    // Drawing clamps points onto the screen; a bank the BIOS refuses ends the operation with
    // false at the row concerned.
    // Drawing goes to the active page and reading comes from the page read (the active page
    // too when one window does both).
    bool Clear(dword colour) override; // the whole of the active page
    bool PutPixel(sdword x, sdword y, dword colour) override;
    dword GetPixel(sdword x, sdword y) override; // 0xFFFF when the bank cannot be mapped
    bool PutLine(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) override; // false
    bool PutVLine(sdword y1, sdword y2, sdword x, dword colour) override;
    bool PutHLine(sdword x1, sdword x2, sdword y, dword colour) override;
    bool PutRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour) override;
    bool PutFilledRect(sdword x1, sdword y1, sdword x2, sdword y2, dword colour);
    // Copies between the screen and a buffer that holds the picture in screen coordinates,
    // clipped to the screen and to the buffer.
    bool PutBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* src) override;
    bool GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* dest);
    // The rectangle in a new buffer of its size, its top-left pixel at (0, 0); the caller owns
    // it. Null when the buffer cannot be made or a bank is refused.
    TVBuffer* GetBuffer(sdword x1, sdword y1, sdword x2, sdword y2) override;
    // Writes text into the colour text screen at videoWriteAddr, from column 0 of row y; cells
    // that would lie outside that memory are not written. Returns the number of line breaks.
    dword PutText(sdword x, sdword y, dword foreground, dword background, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // A bank already mapped, or refused by the BIOS, gives false.
    bool SetReadBank(dword bank);
    bool SetWriteBank(dword bank);
    bool SetActivePage(dword page);
    bool SetVisualPage(dword page);
    bool PageFlip();
    void WaitForRetrace(); // returns at the start of the next vertical retrace
    // Writes zeros over all of video memory and returns the frames per second that took.
    dword GetVesaSpeed();
    // Hundredths of a second from start to end; an end before the start is on the next day.
    static dword ElapsedHundredths(const dostime_t& start, const dostime_t& end);
    // Frames per second of `frames` written from start to end. Within one tick of the clock
    // (0 hundredths) the card counts as writing them in 1.
    static dword SpeedOf(dword frames, const dostime_t& start, const dostime_t& end);

    // The steps of SetMode after the BIOS took the mode, each from the fields the one before
    // set: the mode's size, the banks, the read and write windows, the logical scan line (a
    // BIOS call), and the pages, each made of whole banks.
    void TakeModeGeometry(dword mode);
    void DeriveBanks();
    void ChooseWindows();
    void SetScanLine();
    void DerivePages();

    static dword VesaMode(dword mode);    // the table's VESA number; above 5 taken as 5
    static dword KivMode(dword vesaMode); // the first engine mode with that number, else 0

    bool BiosIsInstalled();            // a VBE 1.2+ BIOS answers; fills infoBlock
    bool ModeIsAvailable(dword mode);  // the card offers the mode as the driver needs it
    bool GetModeInfo(dword mode);      // the mode's block into modeBlock
    dword GetVesaMode();               // the current VESA mode, or 0
    dword SetVesaMode(dword vesaMode); // no checks, no bookkeeping; BX as the BIOS left it, or 0

    bool inBankSwitchMode;
    bool isFastCard;
    dword theReadWindow;
    dword theWriteWindow;
    bool sameWindow;
    dword theReadBank;
    dword theWriteBank;
    dword videoReadAddr;
    dword videoReadMask;
    dword videoWriteAddr;
    dword videoWriteMask;
    unsigned char infoBlock[512];
    unsigned char modeBlock[256];
    SREGS sregs;
    REGS regs;
    dword theLogicalWidth;
    dword theLogicalHeight;
    dword theMemoryInBytes;
    dword theMemoryInKb;
    dword theBankSize;
    dword theNumberOfBanks;
    dword theNumberOfPages;
    dword theNumberOfBanksPerPage;
    dword theNumberOfRowsPerBank;
    dword theMaxRowPerBank;
    dword theReadPageBank;
    dword theWritePageBank;
    dword theActivePage;
    dword theVisualPage;

private:
    void Construct(dword mode, bool flag);
    // The bank and the offset in it of a byte of video memory.
    dword BankOf(dword offset) const {
        return theBankShift ? offset >> theBankShift : offset / theBankSize;
    }
    dword InBank(dword offset) const {
        return theBankShift ? offset & (theBankSize - 1) : offset % theBankSize;
    }
    // Where pixel (x, y) of the page drawn (written) or read lies in video memory.
    dword WriteOffsetOf(dword x, dword y) const {
        return theWritePageBank * theBankSize + y * theLogicalWidth + x;
    }
    dword ReadOffsetOf(dword x, dword y) const {
        return theReadPageBank * theBankSize + y * theLogicalWidth + x;
    }
    bool MapWrite(dword bank) { return bank == theWriteBank || SetWriteBank(bank); }
    bool MapRead(dword bank) { return bank == theReadBank || SetReadBank(bank); }
    bool MoveWindow(dword window, dword bank); // the BIOS call of both bank switches
    bool PutByte(dword offset, dword colour);  // maps the byte's bank first when needed
    bool FillSpan(dword offset, dword count, dword colour);
    bool CopySpan(dword offset, dword count, unsigned char* buffer, bool toScreen);
    bool CopyRect(sdword x1, sdword y1, sdword x2, sdword y2, TVBuffer* buffer, sdword originX,
                  sdword originY, bool toScreen);
    unsigned char* WriteWindow() const;
    unsigned char* ReadWindow() const;

    dword theBankShift = 0;   // log2 of theBankSize when it is a power of two, else 0
    dword theInfoSegment = 0; // where the BIOS wrote infoBlock, to find a mode list inside it
};

// Deletes TheVideoDriver if there is one; registered with atexit by every construction.
void RemoveTheVesaDriver();
