/*
 * Reads small secret files and supplies the errno errors and hex text that the key and token code
 * share. A read checks the path, opens it, checks the opened descriptor and then reads from that
 * same descriptor, so the file checked is the file read. Content over the limit is wiped before it
 * is dropped.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corvane_server/io/fd_read.h"

namespace corvane_server::cli {

CliError OsError(int code, const std::filesystem::path& path) {
  return CliError::Io(tazu_rpc::io::IoError::FromErrno(code), {.path = path.string()});
}

std::string LowerHex(const uint8_t* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0x0A gives `0a`, so the text is twice `size` long and keeps leading
    // zeros.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::expected<std::string, CliError> ReadSecretFile(const std::filesystem::path& path, size_t max_bytes,
                                                    const SecretFileMessages& messages,
                                                    std::string* refused_content) {
  const auto refuse = [](std::string_view message) {
    return std::unexpected(CliError::Message(std::string(message)));
  };
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return std::unexpected(OsError(errno, path));
  if (!S_ISREG(entry.st_mode)) return refuse(messages.not_regular);

  // O_NONBLOCK: a FIFO swapped in cannot block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link put there after lstat, which gets the same message as
    // one found at once.
    if (errno == ELOOP) return refuse(messages.not_regular);
    return std::unexpected(OsError(errno, path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(OsError(errno, path));
  if (!S_ISREG(opened.st_mode)) return refuse(messages.not_regular);
  // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0 and passes.
  if ((opened.st_mode & 077) != 0) {
    if (refused_content != nullptr) {
      auto content = io::ReadSecretBytes(fd, max_bytes);
      if (content && content->size() <= max_bytes) {
        *refused_content = std::move(*content);
      } else if (content) {
        sodium_memzero(content->data(), content->size());
      }
    }
    return refuse(messages.accessible_to_others);
  }

  auto content = io::ReadSecretBytes(fd, max_bytes);
  if (!content) return std::unexpected(OsError(content.error(), path));
  // Exactly `max_bytes` bytes still pass; a longer result is the sign of an oversized file.
  if (content->size() > max_bytes) {
    sodium_memzero(content->data(), content->size());
    return refuse(messages.too_large);
  }
  return std::move(*content);
}

}  // namespace corvane_server::cli
