// The receive time-out of a blocking socket (SO_RCVTIMEO), shared by the
// steps that read under a deadline: the PROXY preamble and a plain
// connection's first request.
#pragma once

#include <chrono>
#include <expected>

#include "tazu_rpc/io_error.h"

namespace tazu_rpc::tcp {

// Zero clears the time-out; any positive time is at least 1 µs, since a zero
// timeval would mean "no limit".
std::expected<void, io::IoError> set_read_timeout(int fd, std::chrono::nanoseconds timeout);

}  // namespace tazu_rpc::tcp
