// How the blocking client builds a ResponseHead from the header lines curl
// hands it, one line at a time (line ends included). Internal; apart so
// that the parser can be tested and fuzzed without a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tazu_rpc_s3/blocking_client.h"

namespace tazu_rpc_s3::detail {

// A Content-Length value: 1 to 19 decimal digits, nothing else.
std::optional<uint64_t> ParseLength(std::string_view text);

enum class HeadLine {
  kStatus,  // "HTTP/...": a new head begins, the fields so far are dropped
  kField,   // a field, kept (a line without ':' is ignored)
  kEnd,     // the blank line that ends a head
};

// Reads one line into `head`.
HeadLine ReadHeadLine(std::string_view line, ResponseHead& head);

// Completes a head at its blank line: the status and the Content-Length.
void FinishHead(ResponseHead& head, long status);

}  // namespace tazu_rpc_s3::detail
