#include "tstring.h"

#include <cstring>

#include "tmemmgr.h"

dword TString_Default_Length = 80;

namespace {

constexpr dword kivSTATIC_HEAP = 4;
constexpr dword kivLONGEST_STRING = 0xFFFFFFFE; // one byte more is needed for the zero

dword TextLength(const char* st) {
    return static_cast<dword>(std::strlen(st));
}

dword Smaller(dword a, dword b) {
    return a < b ? a : b;
}

// Copies count characters and ends the text there.
void PutText(char* dest, const char* st, dword count) {
    MemCopy(reinterpret_cast<unsigned char*>(dest),
            reinterpret_cast<unsigned char*>(const_cast<char*>(st)), count);
    dest[count] = 0;
}

} // namespace

TString::TString(const char* st) : theLength(TextLength(st)), theMaxLength(theLength) {
    if (!Store(st))
        TraceOut(kivTRACE_ERROR,
                 "TString::TString(char* st)~>%s<~was not created, must be out of "
                 "memory!!!~",
                 st);
}

TString::TString(const char* st, dword max_length) {
    if (max_length == 0) max_length = TString_Default_Length;
    theMaxLength = max_length;
    theLength = Smaller(TextLength(st), max_length);
    if (!Store(st))
        TraceOut(kivTRACE_ERROR,
                 "TString::TString(char* st,dword max_length)~>%s<~was not created, must be out "
                 "of memory!!!~",
                 st);
}

bool TString::Store(const char* st) {
    // A buffer of 2^32 bytes cannot be asked for; the size would wrap to an empty block.
    if (theMaxLength > kivLONGEST_STRING) return false;
    theString = reinterpret_cast<char*>(MemMgr.Allocate(theMaxLength + 1, kivSTATIC_HEAP));
    createdOK = theString != nullptr;
    if (createdOK) PutText(theString, st, theLength);
    return createdOK;
}

TString::~TString() {
    if (!createdOK) {
        TraceOut(kivTRACE_WARNING,
                 "TString::~TString()~was not created okay, Nothing to destroy.~");
    } else if (!theString) {
        TraceOut(kivTRACE_ERROR,
                 "TString::~TString()~the string was created okay, but theString is NULL!~");
    } else {
        MemMgr.DeAllocate(reinterpret_cast<unsigned char*>(theString));
    }
}

bool TString::Set(const char* st) {
    if (!theString) return false;
    theLength = Smaller(TextLength(st), theMaxLength);
    PutText(theString, st, theLength);
    return true;
}
