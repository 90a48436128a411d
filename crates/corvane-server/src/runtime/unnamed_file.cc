/*
 * Creates a read-write temporary file that has no name left in the directory, so its storage is
 * freed once the last descriptor closes.
 */
#include "corvane_server/runtime/unnamed_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane_server::runtime {

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // -1 means nothing is held, so a second reset closes nothing.
  fd_ = -1;
}

std::expected<OwnedFd, int> CreateUnnamedFile(const std::filesystem::path& directory,
                                              std::string_view prefix) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return OwnedFd(fd);
  const int tmpfile_error = errno;
  // These errors can mean that O_TMPFILE is not supported here, so a named file is created and
  // unlinked instead. Others, such as EACCES, go to the caller.
  if (tmpfile_error != EOPNOTSUPP && tmpfile_error != EISDIR && tmpfile_error != EINVAL) {
    return std::unexpected(tmpfile_error);
  }
  std::string pattern = (directory / (std::string(prefix) + "-XXXXXX")).string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::unlink(pattern.c_str());
  return OwnedFd(fd);
}

}  // namespace corvane_server::runtime
