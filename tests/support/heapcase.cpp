// A small engine program for the heap check's tests: the argument names one thing a program
// does wrong (or right) with the objects it makes with new; the check's words are the output.
// Built on the graphics and on the console engine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "kiv20/tmemmgr.h"

namespace {

// Through volatile pointers the compiler keeps every new, write and delete as written.
using Bytes = volatile unsigned char* volatile;

// Each case makes its objects itself, so the reports name its function as the allocation
// site, and Done() after the last release keeps that release from being a tail call, which would
// name the caller instead.
void Done() {
    asm volatile("" ::: "memory");
}

void Underrun(int by) {
    static Bytes before = new unsigned char[200]; // takes a write that misses the object's block
    (void)before;
    Bytes p = new unsigned char[100];
    p[-by] = 0xCD;
    delete[] const_cast<unsigned char*>(p);
    Done();
}

void Overrun() {
    Bytes p = new unsigned char[100];
    p[100] = 0xCD;
    delete[] const_cast<unsigned char*>(p);
    Done();
}

void Leak() {
    Bytes p = new unsigned char[77];
    (void)p;
    Done();
}

void ReleaseTwice() {
    Bytes p = new unsigned char[100];
    delete[] const_cast<unsigned char*>(p);
    delete[] const_cast<unsigned char*>(p);
    Done();
}

void WriteAfterRelease() {
    Bytes p = new unsigned char[100];
    delete[] const_cast<unsigned char*>(p);
    p[5] = 0xCD;
    Done();
}

void KeepToTheBytes() {
    for (unsigned size : {0u, 1u, 15u, 16u, 17u, 100u, 5000u}) {
        Bytes p = new unsigned char[size];
        for (unsigned i = 0; i < size; ++i)
            p[i] = 0x11;
        delete[] const_cast<unsigned char*>(p);
    }
    Done();
}

} // namespace

int main(int argc, char** argv) {
    // The engine's own words are under test here, not AddressSanitizer's.
    TMemoryManager_Sanitizer_Marks = false;
    if (argc < 2) return 2;
    const char* what = argv[1];
    TMemoryManager_Heap_Check = argc < 3 || std::strcmp(argv[2], "off") != 0;
    if (argc >= 3 && std::strcmp(argv[2], "strict") == 0) TMemoryManager_Heap_Check_Exit_Status = 9;
    static const struct {
        const char* name;
        void (*run)();
    } cases[] = {{"underrun-1", [] { Underrun(1); }},
                 {"underrun-32", [] { Underrun(32); }},
                 {"overrun", Overrun},
                 {"leak", Leak},
                 {"release-twice", ReleaseTwice},
                 {"write-after-release", WriteAfterRelease},
                 {"clean", KeepToTheBytes}};
    const auto* c = std::find_if(std::begin(cases), std::end(cases),
                                 [&](const auto& k) { return !std::strcmp(k.name, what); });
    if (c == std::end(cases)) return 2;
    c->run();
    std::printf("went on\n");
    return 0;
}
