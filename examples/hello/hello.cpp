// The smallest KIV 2.0 graphics program: a mode, a few shapes, a line of text, a key.
#include <kiv20/kit/start.h>
#include <kiv20/kit/text.h>
#include <kiv20/tkeybrd.h>
#include <kiv20/tscreen.h>
#include <kiv20/tvesadrv.h>

int main() {
    kit::QuietStart(); // the engine's reports go to DEBUG.LOG only
    constexpr dword kMode640x480 = 3;
    TVesaDriver* driver = new TVesaDriver(kMode640x480, true);
    TScreen* screen = new TScreen();
    TKeyboard* keyboard = new TKeyboard();

    screen->Clear(kivBLUE);
    screen->PutFilledRect(40, 40, 239, 139, kivLIGHTRED);
    screen->PutRect(260, 40, 459, 139, kivYELLOW);
    screen->PutLine(40, 200, 599, 439, kivLIGHTGREEN);
    screen->PutHLine(40, 599, 460, kivWHITE);

    kit::RomFont font = kit::FindRomFont(16);
    kit::DrawText(kit::Surface::Of(*screen), font, 40, 160, kivWHITE, kit::kTransparent,
                  "Hello from KIV 2.0 - press a key");
    screen->Blit();

    keyboard->WaitForKeypress();
    delete keyboard;
    delete screen;
    delete driver;
    return 0;
}
