#include "tevent.h"

TEvent::TEvent(dword type, dword event, unsigned char* data) {
    Set(type, event, data);
}

TEvent::TEvent(dword type, void* dest, dword event, unsigned char* data) {
    Set(type, dest, event, data);
}

void TEvent::Set(dword type, dword event, unsigned char* data) {
    Set(type, nullptr, event, data);
}

void TEvent::Set(dword type, void* dest, dword event, unsigned char* data) {
    theType = type;
    theDest = dest;
    theEvent = event;
    theData = data;
}

bool TEvent::Post() {
    return true;
}
