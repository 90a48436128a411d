/*
 * Empties the calling thread's schema caches; other threads keep theirs.
 */
#include "tazu_rpc/wire/thread_caches.h"

#include "wire/schema_caches.h"

namespace tazu_rpc::wire {

void release_thread_caches() {
  clear_decoded_schemas();
  clear_encoded_schemas();
}

}  // namespace tazu_rpc::wire
