// The per-thread schema caches of the reader and the writer, each emptied
// by its own source for release_thread_caches (tazu_rpc/wire/thread_caches.h).
#pragma once

namespace tazu_rpc::wire {

void clear_decoded_schemas();
void clear_encoded_schemas();

}  // namespace tazu_rpc::wire
