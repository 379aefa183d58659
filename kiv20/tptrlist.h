// A growable list of untyped pointers. It refers to the objects it lists and never owns them.
#pragma once

#include "tobject.h"

// A growable list of untyped pointers, which it never owns.
class TPtrList : public TObject {
public:
    // A list of `size` empty slots. When the slots cannot be allocated the list has none.
    TPtrList(const char* name, dword size);
    ~TPtrList() override;

    // Stores item in the lowest empty slot, doubling the slots when all are taken; false only
    // when the list was full and could not grow (a list of 0 slots never can).
    bool AddPtr(unsigned char* item);
    // Removes the first occurrence of item and closes the gap behind it.
    bool DelPtr(unsigned char* item);
    dword NumPtrs() const; // non-empty slots in use
    // The slot at index (null for a hole), or null at or beyond the positions in use.
    unsigned char* ElemPtr(dword index) const;

private:
    bool Grow();
    unsigned char* Slot(dword index) const;
    void SetSlot(dword index, unsigned char* item);

    dword theSize = 0;                // slots in the slot block
    dword theUsed = 0;                // positions in use from 0; every slot from here on is empty
    unsigned char* thePtrs = nullptr; // the slot block: theSize pointers, at any alignment
};
