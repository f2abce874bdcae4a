#include "platform/HeapTrim.h"

#include <malloc.h>

namespace {

// The main thread's and one the pool threads share: their allocations come in bursts, and
// per-thread caches take most of them without the arena's lock.
constexpr int kArenas = 2;

}  // namespace

void releaseFreedHeap()
{
    ::malloc_trim(0);
}

void limitHeapArenas()
{
    ::mallopt(M_ARENA_MAX, kArenas);
}
