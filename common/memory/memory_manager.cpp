/*
 * Implements the memory-manager interface as one constant-initialised object, which hands out
 * counters and newly made heaps that then belong to the caller.
 */
#include "common/memory/memory_manager.h"

#include <cstring>

#include "common/memory/block_heap.h"
#include "common/memory/memory_counters.h"
#include "common/memory/region_heap.h"

namespace {

class MemoryManager final : public IMemoryManager {
 public:
  bool GetProcessMemoryCounters(ProcessMemoryCounters* out) override {
    std::memset(out, 0, sizeof(*out));
    // Filled separately, so a failed read leaves the caller's record cleared.
    ProcessMemoryCounters read{};
    if (!CvReadProcessMemoryCounters(&read)) return false;
    *out = read;
    return true;
  }
  BlockHeap* CreateBlockHeap(int) override { return new BlockHeap(); }
  RegionHeap* CreateRegionHeap(void* base, size_t size, int) override { return new RegionHeap(base, size); }
};

// No destructor runs at unload: the object has nothing to give back.
constinit MemoryManager gManager;

}  // namespace

// The cast comes first because a void pointer loses the type: callers must get the address of the
// IMemoryManager part.
void CryGetIMemoryManagerInterface(void** out) { *out = static_cast<IMemoryManager*>(&gManager); }
