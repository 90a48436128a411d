// Ids that tell the stream calls of a process apart in access records and in
// the dispatch description of stream calls.
#pragma once

#include <string>

namespace tazu_rpc::access_log {

// 32 lowercase hexadecimal digits: 16 of (nanoseconds since the UNIX epoch,
// low 64 bits, 0 before the epoch) XOR the process id, then 16 of a
// process-wide counter that starts at 0 and grows by one per call. Two calls
// in one process never answer the same id.
std::string random_stream_id();

}  // namespace tazu_rpc::access_log
