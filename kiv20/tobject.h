// The root of the engine's classes: an id from a program-wide counter and a name.
#pragma once

#include "kiv20.h"

class TString;

extern dword TObject_Default_Name_Length; // longest name an object keeps

// The root of the engine's classes: an id from a program-wide counter and a name.
class TObject {
public:
    // The name is copied, cut to TObject_Default_Name_Length characters.
    explicit TObject(const char* name);
    virtual ~TObject();
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

#ifndef KIV20_CONSOLE
    dword Id() const {
        return theId;
    }
    TString* Name() const {
        return theName;
    } // null when the name could not be stored
#else
    dword ObjectId() const {
        return theId;
    }
    TString* ObjectName() const {
        return theName;
    } // null when the name could not be stored
#endif

    // The id the next object receives. Ids are handed out as a stack: every destruction gives
    // one back, whichever object it was, so the counter is the number of objects alive.
    static dword nextObjectId;

protected:
    TString* theName;
    dword theId;
    bool createdOK = false; // set by derived classes whose construction can fail
};
