// The console build's screen: an 80 x 50 text console that prints engine texts to standard
// output. It draws nothing; every graphics operation does nothing and answers false.
#pragma once

#include "tobject.h"

class TBitmap; // named by the bitmap operations only; never looked into here

// Placeholders: nothing is loaded, saved or created.
class TFont {
public:
    bool LoadFromFile() { return false; }
    bool SaveToFile() { return false; }
    bool CreatedOK() { return false; }
};

// A placeholder too.
class TBorder {
public:
    bool LoadFromFile() { return false; }
    bool SaveToFile() { return false; }
    bool CreatedOK() { return false; }
};

// The console build's screen: an 80 x 50 text console on standard output.
class TScreen : public TObject {
public:
    // The single screen; a second one while it exists ends the program with status 1.
    TScreen();
    ~TScreen() override;

    dword Width() const { return theWidth; }
    dword Height() const { return theHeight; }
    // Prints text with each '~' as a new line, and one more new line at the end.
    void WriteFormattedText(const char* text);

    bool BlitChanges() { return false; }
    bool BlitScreen() { return false; }
    bool BlitRegion() { return false; }
    bool Clear(dword) { return false; }
    bool SetFontColor(dword) { return false; }
    bool InGraphicsMode() { return false; }
    bool SetTextMode() { return false; }
    bool SetOriginalMode() { return false; }
    bool SetGraphicsMode(dword) { return false; }
    bool SetupRotate(dword) { return false; }
    bool RotatePaletteDown(dword, dword) { return false; }
    bool RotatePaletteUp(dword, dword) { return false; }
    bool SetupFade(dword) { return false; }
    bool FadeOutStep() { return false; }
    bool FadeInStep() { return false; }
    bool FadeOut() { return false; }
    bool FadeIn() { return false; }
    bool FadePaletteOut(dword, dword) { return false; }
    bool FadePaletteIn(dword, dword) { return false; }
    bool DrawRect(int, int, int, int, dword) { return false; }
    bool DrawFilledRect(int, int, int, int, dword) { return false; }
    bool DrawFormattedText(int, int, int, int, const char*) { return false; }
    bool PutBitmap(int, int, int, int, TBitmap*) { return false; }
    bool PutScaledBitmap(int, int, int, int, TBitmap*) { return false; }
    bool OverlayBitmap(int, int, int, int, dword, TBitmap*) { return false; }
    bool OverlayScaledBitmap(int, int, int, int, dword, TBitmap*) { return false; }

    TFont* GetSystemFont() { return nullptr; }
    dword GetFontMaxWidth() { return 0; }
    dword GetFontMaxHeight() { return 0; }

private:
    dword theWidth = 0;
    dword theHeight = 0;
};

extern TScreen* TheScreen; // the screen, null while there is none
