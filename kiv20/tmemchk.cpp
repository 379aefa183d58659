// The heap check, a debugging aid that is off unless TMemoryManager_Heap_Check is set: a block's
// guard areas are checked when it is released or resized, and every block's when the manager
// goes; each damaged block is named in one line, and the blocks still in use at the end are
// listed in DEBUG.LOG.
#include <cstdio>

#include "tmemblk.h"
#include "tmemmgr.h"
#include "tmemobj.h"

bool TMemoryManager_Heap_Check = false;
int TMemoryManager_Heap_Check_Exit_Status = 0;

namespace {

// Problems named while the program ran: with an exit status set, they decide it at the end.
dword problemsNamed = 0;

// The log is written here with the C run time's own file calls: at the end the manager is
// being taken down, and the engine's file objects would need its heaps.
void appendToLog(const char* line) {
    std::FILE* log = dos::fopen("DEBUG.LOG", "ab");
    if (!log) return; // the line was printed all the same
    std::fprintf(log, "%s\r\n", line);
    std::fclose(log);
}

const char* damagedArea(dword verdict) {
    static const char* const areas[] = {"", "lower guard area", "upper guard area",
                                        "lower and upper guard areas"};
    return areas[verdict & 3];
}

} // namespace

void kivmem::reportProblem(const char* line) {
    ++problemsNamed;
    std::printf("%s\n", line);
    std::fflush(stdout);
    appendToLog(line);
}

void TMemoryManager::checkBlock(MemBlkHead* b, const char* when) {
    const dword verdict = validateBlock(b);
    if (!verdict) return;
    char line[160];
    std::snprintf(line, sizeof line, "TMemoryManager %s: block %08X of %u bytes: %s damaged", when,
                  kivmem::addressOf(payloadOf(b)), b->size, damagedArea(verdict));
    kivmem::reportProblem(line);
}

void TMemoryManager::checkAtExit() {
    dword live = 0;
    const Heap heaps[] = {staticHeap(), cachedHeap()};
    for (const Heap& heap : heaps)
        for (MemBlkHead* b = kivmem::headAt(heap.start); b; b = nextBlock(heap, b)) {
            checkBlock(b, "at exit");
            if (!kivmem::isFree(b)) ++live;
        }
    char line[2 * kivmem::kSiteText];
    std::snprintf(line, sizeof line, "TMemoryManager at exit: %u blocks still in use", live);
    appendToLog(line);
    for (const Heap& heap : heaps)
        for (MemBlkHead* b = kivmem::headAt(heap.start); b; b = nextBlock(heap, b)) {
            if (kivmem::isFree(b)) continue;
            const char* kind = heap.kind == kivMEM_STATIC ? "static" : "cached";
            const void* site;
            dword requested;
            if (this == &MemMgr &&
                TObjectBlocks::DescribeBlock(payloadOf(b), b->size, &site, &requested)) {
                char where[kivmem::kSiteText];
                kivmem::describeSite(site, where, sizeof where);
                std::snprintf(line, sizeof line,
                              "  %08X %u bytes %s: an object of %u bytes, "
                              "allocated at %s",
                              kivmem::addressOf(payloadOf(b)), b->size, kind, requested, where);
            } else {
                std::snprintf(line, sizeof line, "  %08X %u bytes %s",
                              kivmem::addressOf(payloadOf(b)), b->size, kind);
            }
            appendToLog(line);
        }
    if (this == &MemMgr && TMemoryManager_Heap_Check_Exit_Status && (problemsNamed || live)) {
        _dos_terminate(TMemoryManager_Heap_Check_Exit_Status);
    }
}
