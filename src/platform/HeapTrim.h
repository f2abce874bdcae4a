#pragma once

/// Hands the heap memory freed so far back to the system. glibc keeps freed memory in the arena
/// of the thread that allocated it for that thread's next allocations; memory allocated on a
/// worker thread and freed on the main thread stays resident otherwise. Walks every arena, so it
/// is called after much was freed, not on every free.
void releaseFreedHeap();
