// The receive and send time-outs of a blocking socket (SO_RCVTIMEO,
// SO_SNDTIMEO), shared by the steps that read or write under a deadline:
// the PROXY preamble, a plain connection's first request and the mutual-TLS
// handshake.
#pragma once

#include <chrono>
#include <expected>

#include "tazu_rpc/io_error.h"

namespace tazu_rpc::tcp {

// Sets `option` (SO_RCVTIMEO or SO_SNDTIMEO). Zero clears the time-out; any
// positive time is at least 1 µs, since a zero timeval would mean "no limit".
std::expected<void, io::IoError> set_socket_timeout(int fd, int option, std::chrono::nanoseconds timeout);

// set_socket_timeout for SO_RCVTIMEO.
std::expected<void, io::IoError> set_read_timeout(int fd, std::chrono::nanoseconds timeout);

}  // namespace tazu_rpc::tcp
