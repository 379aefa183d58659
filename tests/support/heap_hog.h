// Takes every free byte of the engine's static heap for as long as it lives, so that the next
// allocation there fails. Nothing that allocates (GoogleTest's failure messages included) may
// run while a hog holds the heap: keep results in locals and check them after it is released.
#pragma once

#include "kiv20/tmemmgr.h"

namespace kivtest {

class StaticHeapHog {
public:
    // Largest pieces first, halving down to single bytes, until not one byte more is given:
    // a heap cut into many small pieces needs many blocks to take whole.
    StaticHeapHog() {
        dword size = MemMgr.staticFree;
        while (count_ < kMaxBlocks) {
            unsigned char* block = MemMgr.Allocate(size ? size : 1, kStaticHeap);
            if (block) {
                blocks_[count_++] = block;
            } else if (size <= 1) {
                break;
            } else {
                size /= 2;
            }
        }
    }
    ~StaticHeapHog() { Release(); }
    StaticHeapHog(const StaticHeapHog&) = delete;
    StaticHeapHog& operator=(const StaticHeapHog&) = delete;

    void Release() {
        while (count_ > 0)
            MemMgr.DeAllocate(blocks_[--count_]);
    }

private:
    static constexpr dword kStaticHeap = 4;
    static constexpr int kMaxBlocks = 4096;
    unsigned char* blocks_[kMaxBlocks] = {};
    int count_ = 0;
};

} // namespace kivtest
