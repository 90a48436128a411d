// Empties the calling thread's caches when one input's run ends (see
// tazu_rpc/wire/thread_caches.h): libFuzzer checks for leaks after an input
// that allocated more than it freed, and gives the check up for good once
// such inputs keep finding nothing, as they would while a cache holds what
// an input decoded.
#pragma once

#include "tazu_rpc/wire/thread_caches.h"

namespace tazu_rpc::fuzzing {

// The first local of LLVMFuzzerTestOneInput, so that it runs last.
class ReleaseCachesAtEnd {
 public:
  ReleaseCachesAtEnd() = default;
  ReleaseCachesAtEnd(const ReleaseCachesAtEnd&) = delete;
  ReleaseCachesAtEnd& operator=(const ReleaseCachesAtEnd&) = delete;
  ~ReleaseCachesAtEnd() { wire::release_thread_caches(); }
};

}  // namespace tazu_rpc::fuzzing
