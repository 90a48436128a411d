/*
 * Writes a whole buffer to a descriptor, resuming after short or interrupted writes; a write of
 * zero bytes becomes EIO so the loop cannot spin.
 */
#include "corvane_server/io/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace corvane_server::io {

std::expected<void, int> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace corvane_server::io
