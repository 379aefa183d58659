// Text of a fixed maximum length in a buffer from the static heap.
#pragma once

#include "kiv20.h"

extern dword TString_Default_Length; // maximum length of a string made with maximum length 0

// Text of a fixed maximum length in a buffer from the static heap.
class TString {
public:
    // A string exactly as long as st.
    explicit TString(const char* st);
    // Room for max_length characters (TString_Default_Length when 0), holding as much of st as
    // fits.
    TString(const char* st, dword max_length);
    ~TString();
    TString(const TString&) = delete;
    TString& operator=(const TString&) = delete;

    bool CreatedOK() const { return createdOK; }
    char* AsCharPtr() const { return theString; } // null when not created OK
    dword Length() const { return theLength; }
    dword MaxLength() const { return theMaxLength; }

    // Replaces the text, dropping what lies beyond the maximum length; false without a buffer.
    bool Set(const char* st);

    // Conversions are placeholders in this engine version: they do not read the text.
    dword AsDword() const { return 0; }
    float AsFloat() const { return 0.0f; }
#ifdef KIV20_CONSOLE
    std::int32_t AsInteger() const {
        return 0;
    }
#endif

private:
    // Takes a buffer of theMaxLength + 1 bytes and stores the first theLength characters of st.
    bool Store(const char* st);

    char* theString = nullptr;
    dword theLength = 0;
    dword theMaxLength = 0;
    bool createdOK = false;
};
