#pragma once

/// Hands the heap memory freed so far back to the system. glibc keeps freed memory in the arena
/// of the thread that allocated it for that thread's next allocations; memory allocated on a
/// worker thread and freed on the main thread stays resident otherwise. Walks every arena, so it
/// is called after much was freed, not on every free.
void releaseFreedHeap();

/// Lets at most two arenas serve the process's threads; called before any thread starts. glibc
/// gives each new thread an arena of its own, up to eight per core, and the pool threads that
/// read transcripts leave each one fragmented: pages that hold a cached record or two among
/// freed buffers, which releaseFreedHeap cannot give back.
void limitHeapArenas();
