// A program that waits for keys three times, for the key-wait tests: twice through the keyboard
// driver's WaitForKeypress, then through the kit's wait for a new press, whose key it prints.
#include <kiv20/kit/keyqueue.h>
#include <kiv20/kit/keys.h>
#include <kiv20/tkeybrd.h>

#include <cstdio>

int main() {
    TKeyboard* keyboard = new TKeyboard();
    kit::TKeyQueue* keys = new kit::TKeyQueue();
    keyboard->WaitForKeypress();
    keyboard->WaitForKeypress();
    const dword key = keys->WaitForPress();
    std::printf("%s\n", kit::KeyName(key) ? kit::KeyName(key) : "?");
    delete keys;
    delete keyboard;
    return 0;
}
