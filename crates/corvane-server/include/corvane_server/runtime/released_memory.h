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

#include <cstddef>

namespace corvane_server::runtime {

// Blocks this large or larger go back to the system as soon as they are
// freed (see return_large_blocks_at_once).
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;

// Has the allocator map every block of kLargeBlockBytes or more on its own
// and unmap it when it is freed; called once, at start-up. glibc otherwise
// raises that threshold to the size of the largest block freed so far, and
// from then on serves such blocks from the arena of the thread that asks:
// each thread that has handled a few batches of a wide result keeps their
// pages for good, tens of megabytes beyond what results hold. The cost is a
// page fault for each page of a large block, small beside filling it.
void return_large_blocks_at_once();

// Notes that a large amount of memory was freed. Cheap; any thread.
void note_memory_released();

// Returns the allocator's free pages to the system when memory was released
// since the last call; whether it did.
bool trim_released_memory();

}  // namespace corvane_server::runtime
