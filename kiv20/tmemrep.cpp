// The heap reports: the settings, the counters, and every block of a heap with its guard-area
// verdict, on standard output.
#include <cstdio>

#include "tmemblk.h"
#include "tmemmgr.h"

namespace {
constexpr dword kivDUMP_ONE_BLOCK = 0xFFFF;
} // namespace

void TMemoryManager::dumpStats() {
    std::printf("The TMemoryManager object was setup using the following :\n\n"
                "TMemoryManager_Min_Total_RAM            = %u Kb\n"
                "TMemoryManager_Min_Static_RAM           = %u Kb\n"
                "TMemoryManager_Error_Checking_Enabled   = %s\n"
                "TMemoryManager_Error_Checking_Mask      = %X\n\n",
                TMemoryManager_Min_Total_RAM, TMemoryManager_Min_Static_RAM,
                TMemoryManager_Error_Checking_Enabled ? "true" : "false",
                TMemoryManager_Error_Checking_Mask);
}

namespace {
// The three area reports share one layout: a heading, then five fields with names padded to 14.
void printArea(const char* heading, const char* const (&names)[5], const unsigned char* first,
               dword addr, dword avail, dword used, dword free) {
    std::printf("The TMemoryManager object has %s :\n\n"
                "%-14s= %08X\n%-14s= %X\n%-14s= %u bytes\n%-14s= %u bytes\n%-14s= %u bytes\n\n",
                heading, names[0], kivmem::addressOf(first), names[1], addr, names[2], avail,
                names[3], used, names[4], free);
}
} // namespace

void TMemoryManager::dumpMemStats() {
    static const char* const names[] = {"mem", "memAddr", "memAvail", "memUsed", "memFree"};
    printArea("detected the following", names, mem, memAddr, memAvail, memUsed, memFree);
}

void TMemoryManager::dumpStaticStats() {
    static const char* const names[] = {"staticMem", "staticMemAddr", "staticAvail", "staticUsed",
                                        "staticFree"};
    printArea("used static ram as follows", names, staticMem, staticMemAddr, staticAvail,
              staticUsed, staticFree);
}

void TMemoryManager::dumpCachedStats() {
    static const char* const names[] = {"cacheMem", "cacheMemAddr", "cacheAvail", "cacheUsed",
                                        "cacheFree"};
    printArea("used cached ram as follows", names, cacheMem, cacheMemAddr, cacheAvail, cacheUsed,
              cacheFree);
}

void TMemoryManager::dumpBlock(MemBlkHead* block, dword index) {
    if (!block) {
        std::printf("--- attempting to dump NULL block # %X ---\n", index);
        return;
    }
    std::printf("--- block # %X ---\n", index);
    std::printf("                SIZE   : %lu\n", static_cast<unsigned long>(block->size));
    static const struct {
        const char* format;
        unsigned char bit;
    } flagLines[] = {
        {"                USED   : %s\n", kivMEM_USED},
        {"                FREE   : %s\n", kivMEM_FREE},
        {"                STATIC : %s\n", kivMEM_STATIC},
        {"                CACHED : %s\n", kivMEM_CACHED},
        {"                NEXT   : %s\n", kivMEM_NEXT},
        {"                PREV   : %s\n", kivMEM_PREV},
    };
    for (const auto& line : flagLines)
        std::printf(line.format, (block->flags & line.bit) ? "Yes" : "No");
    static const char* const verdicts[] = {
        "                DEBUG  : OKAY\n",
        "                DEBUG  : LOWER MEMORY ADDRESS CORRUPTED!!!\n",
        "                DEBUG  : UPPER MEMORY ADDRESS CORRUPTED!!!\n",
        "                DEBUG  : BOTH LOWER & UPPER MEMORY ADDRESSES CORRUPTED!!!\n",
    };
    std::fputs(verdicts[validateBlock(block)], stdout);
    std::printf("\n\n");
    std::fflush(stdout); // the block must be on the console before the wait
    if (TMemoryManager_Key_Wait)
        TMemoryManager_Key_Wait();
    else
        getch();
}

void TMemoryManager::dumpBlock(unsigned char* p) {
    dumpBlock(p ? kivmem::headAt(p - debugAreaSize - kivmem::kHeadSize) : nullptr,
              kivDUMP_ONE_BLOCK);
}

void TMemoryManager::dumpHeap(const Heap& heap, const char* name) {
    std::printf("\n\n\n\n>>>>>>>> WALKING THE %s HEAP <<<<<<<<<<<<\n", name);
    if (!heap.start) return;
    dword index = 0;
    for (MemBlkHead* b = kivmem::headAt(heap.start); b; ++index) {
        dumpBlock(b, index);
        b = nextBlock(heap, b);
        // A damaged block ends the walk: its size can no longer be trusted to find the next.
        if (b && validateBlock(b)) break;
    }
}

void TMemoryManager::dumpStaticBlocks() {
    dumpHeap(staticHeap(), "STATIC");
}
void TMemoryManager::dumpCachedBlocks() {
    dumpHeap(cachedHeap(), "CACHED");
}
