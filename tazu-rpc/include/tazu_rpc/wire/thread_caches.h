// The memory each thread keeps between streams: the schemas the reader
// decoded last (by the bytes of their message) and the Schema messages the
// writer encoded last (by schema object). Both caches are bounded, so a
// server never needs to empty them. A fuzz harness does, after each input:
// its leak check wants every input to give back what it took.
#pragma once

namespace tazu_rpc::wire {

// Empties the calling thread's caches; the next stream fills them again.
void release_thread_caches();

}  // namespace tazu_rpc::wire
