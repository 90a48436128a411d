// Giving the memory of ended sessions back to the system.
//
// The allocator keeps what is freed for later allocations: pages freed in
// the middle of a heap, and the heaps of every thread's arena, stay part of
// the process. After a burst of sessions whose results held hundreds of
// megabytes, the process would stay at its peak long after they ended. So
// whatever lets go of much memory notes it, and the session reaper, at its
// next tick, asks the allocator to return its free pages (glibc's
// malloc_trim; elsewhere nothing is done). Trimming walks every arena under
// its lock, which is why it is done at most once per tick and only when
// something was released.
#pragma once

namespace corvane_server::runtime {

// Notes that a large amount of memory was freed. Cheap; any thread.
void note_memory_released();

// Returns the allocator's free pages to the system when memory was released
// since the last call; whether it did.
bool trim_released_memory();

}  // namespace corvane_server::runtime
