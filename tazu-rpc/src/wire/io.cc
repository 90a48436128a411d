#include "tazu_rpc/wire/io.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tazu_rpc::wire {

std::expected<size_t, io::IoError> MemorySource::Read(std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

arrow::BufferPtr MemorySource::ReadShared(size_t size) {
  if (!owner_ || size > bytes_.size() - position_) return nullptr;
  auto view = owner_->Slice(static_cast<int64_t>(position_), static_cast<int64_t>(size));
  position_ += size;
  return view;
}

std::expected<size_t, io::IoError> VectorSink::Write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

std::expected<size_t, io::IoError> FdSource::Read(std::span<uint8_t> buffer) {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(io::IoError::FromErrno(errno));
  return static_cast<size_t>(n);
}

std::expected<size_t, io::IoError> FdSink::Write(std::span<const uint8_t> bytes) {
  // send() with MSG_NOSIGNAL on sockets so a closed peer is an EPIPE error,
  // not a signal; write() on everything else.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(io::IoError::FromErrno(errno));
  return static_cast<size_t>(n);
}

}  // namespace tazu_rpc::wire
