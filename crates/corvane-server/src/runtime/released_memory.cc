/*
 * Hands freed heap memory back to the system on request: a note sets a flag, and the next trim
 * consumes it, so many notes cost one trim.
 */
#include "corvane_server/runtime/released_memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane_server::runtime {
namespace {

std::atomic<bool> released{false};

}  // namespace

void return_large_blocks_at_once() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

void note_memory_released() { released.store(true, std::memory_order_release); }

bool trim_released_memory() {
  // The flag is cleared before the trim, so a note that arrives while trimming leads to another
  // trim.
  if (!released.exchange(false, std::memory_order_acq_rel)) return false;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return true;
}

}  // namespace corvane_server::runtime
