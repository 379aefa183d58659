#include "tconscrn.h"

#include <cstdio>
#include <cstdlib>

TScreen* TheScreen = nullptr;

namespace {
constexpr dword kivCONSOLE_COLUMNS = 80;
constexpr dword kivCONSOLE_ROWS = 50;

bool ShowTraceOut(dword, const char* text) {
    if (!TheScreen) return false;
    TheScreen->WriteFormattedText(text);
    return true;
}
} // namespace

TScreen::TScreen() : TObject("KIV 2.0 Video Driver") {
    if (TheScreen) {
        std::printf("ERROR... TScreen already exists!\n");
        std::exit(1);
    }
    TheScreen = this;
    kivTraceOutHooks.showOnScreen = ShowTraceOut;
    theWidth = kivCONSOLE_COLUMNS;
    theHeight = kivCONSOLE_ROWS;
}

TScreen::~TScreen() {
    if (TheScreen == this) TheScreen = nullptr;
}

void TScreen::WriteFormattedText(const char* text) {
    PrintFormatted(text);
    std::putchar('\n');
}
