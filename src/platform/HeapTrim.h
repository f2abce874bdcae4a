#pragma once

#include <string>

/// Hands the heap memory freed so far back to the system. glibc keeps freed memory in the arena
/// of the thread that allocated it for that thread's next allocations; memory allocated on a
/// worker thread and freed on the main thread stays resident otherwise. Walks every arena, so it
/// is called after much was freed, not on every free.
void releaseFreedHeap();

/// Sets up glibc's heap before any thread starts. At most three arenas serve the process's threads:
/// glibc gives each new thread an arena of its own, up to eight per core, and the pool threads
/// that read transcripts leave each one fragmented (pages that hold a cached record or two among
/// freed buffers, which releaseFreedHeap cannot give back). Small freed blocks go straight back
/// to their arena, where they merge with their free neighbours, instead of into fast lists that
/// keep them apart.
void tuneHeap();

/// How many arenas tuneHeap leaves the heap. Threads that allocate as much as they compute gain
/// little beyond one per arena: the others mostly wait on an arena's lock.
[[nodiscard]] int tunedHeapArenas();

/// The GLIBC_TUNABLES value that adds "no per-thread cache of freed blocks" to `current` (the
/// value the program was started with, or null); empty when `current` sets that cache itself.
std::string tunablesWithoutThreadCache(const char* current);

/// Starts the program again in the same process, once, with glibc's per-thread caches of freed
/// blocks turned off; glibc reads that setting only when a program starts. Each thread's cache
/// holds freed blocks the arena counts as used, so they cannot merge with their neighbours, and
/// over hours of short-lived sessions the heap is left in holes it cannot give back. Called
/// first thing in main. Returns when the restart is done (the environment then is the one the
/// program was started with, for the programs it starts in turn), when it is not needed, or when
/// it failed: then with the reason, and the program goes on as it was.
std::string restartWithoutThreadCache(char* argv[]);
