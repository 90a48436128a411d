// Unnamed temporary files: the staging space of bind uploads and of the
// result batches a session keeps on disk.
//
// A file made here has no name in the file system (O_TMPFILE where the file
// system supports it; otherwise a unique name unlinked at once), so it goes
// with the last descriptor that holds it, however the process ends: nothing
// is ever left behind for a later process to find.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace corvane_server::runtime {

// Owns a file descriptor; closes it when destroyed.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A new unnamed file in `directory`, open for reading and writing; or the
// system's error number. `prefix` names the file for the instant it has a
// name where O_TMPFILE is not supported.
std::expected<OwnedFd, int> CreateUnnamedFile(const std::filesystem::path& directory,
                                              std::string_view prefix);

}  // namespace corvane_server::runtime
