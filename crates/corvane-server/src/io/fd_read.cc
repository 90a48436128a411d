#include "corvane_server/io/fd_read.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace corvane_server::io {

std::expected<std::string, int> ReadSecretBytes(int fd, size_t max_bytes) {
  std::string content(max_bytes + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      sodium_memzero(content.data(), content.size());
      return std::unexpected(code);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // Shrinking keeps the buffer; the bytes past the end were never written.
  content.resize(filled);
  return content;
}

}  // namespace corvane_server::io
