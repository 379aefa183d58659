// The event record that the keyboard handler and the software timers fill in. Posting delivers
// nothing yet: a source keeps its latest event in its own record and readers look at it there.
#pragma once

#include "kiv20.h"

// One event: its type, its code and its data, filled in by the source that posts it.
class TEvent {
public:
    TEvent() = default;
    TEvent(dword type, dword event, unsigned char* data);
    TEvent(dword type, void* dest, dword event, unsigned char* data);

    void Set(dword type, dword event, unsigned char* data); // no destination
    void Set(dword type, void* dest, dword event, unsigned char* data);
    bool Post(); // always true

    // The fields are written by interrupt handlers and polled by the foreground, so every
    // access is a real load or store.
    volatile dword theType = 0;
    volatile dword theEvent = 0;
    void* volatile theDest = nullptr;
    unsigned char* volatile theData = nullptr; // extra data, or a plain number stored in it
};
