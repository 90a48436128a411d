/*
 * Sets socket time-outs from nanoseconds, rounding up to the microseconds a timeval can hold.
 */
#include "tcp/read_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tazu_rpc::tcp {

std::expected<void, io::IoError> set_socket_timeout(int fd, int option, std::chrono::nanoseconds timeout) {
  // A zero or negative time-out leaves this all zero, which means no limit.
  timeval tv{};
  if (timeout > std::chrono::nanoseconds::zero()) {
    // For example 1,500,000,001 ns rounds up to 1,500,001 µs: 1 s and 500,001 µs.
    const auto micros =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(timeout).count());
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  }
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(io::IoError::FromErrno(errno));
  }
  return {};
}

std::expected<void, io::IoError> set_read_timeout(int fd, std::chrono::nanoseconds timeout) {
  return set_socket_timeout(fd, SO_RCVTIMEO, timeout);
}

}  // namespace tazu_rpc::tcp
