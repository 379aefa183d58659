#include "tobject.h"

#include "tstring.h"

dword TObject_Default_Name_Length = 40;
dword TObject::nextObjectId = 0;

TObject::TObject(const char* name) : theName(nullptr), theId(nextObjectId++) {
    theName = new TString(name, TObject_Default_Name_Length);
}

TObject::~TObject() {
    delete theName;
    --nextObjectId;
}
