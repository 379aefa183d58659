// Test binaries allocate through the engine's heap (GoogleTest included), so they get a bigger
// machine and static heap than a game would. Runs before the memory manager is built.
#include <cstdlib>

#include "kiv20/tmemmgr.h"

namespace {
struct TestHeapSettings {
    TestHeapSettings() {
        setenv("KIVPC_RAM", "256", 0);
        TMemoryManager_Min_Static_RAM = 64 * 1024;
        TMemoryManager_Min_Total_RAM = 128 * 1024;
    }
};
__attribute__((init_priority(150))) TestHeapSettings testHeapSettings;
} // namespace
