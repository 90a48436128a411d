// Byte sources and sinks of the IPC stream reader and writer.
//
// The transports implement these two interfaces (a mutual-TLS connection's
// reader and writer, a plain socket, a QUIC stream's blocking adapters); the
// in-memory and file-descriptor forms live here.
//
// Contracts every implementation keeps:
//   ByteSource::Read  fills a prefix of the buffer and returns its length;
//                     0 means the input has ended; fewer bytes than asked is
//                     normal; an error of kind kInterrupted may be retried.
//   ByteSink::Write   accepts a prefix of the bytes and returns its length;
//                     fewer than offered is normal (the caller offers the
//                     rest again); 0 means the sink takes nothing more.
//   ByteSink::Flush   pushes everything accepted so far to the peer. Sinks
//                     without buffering (byte buffers, plain sockets) do
//                     nothing.
// A source or sink is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "arrow/buffer.h"
#include "tazu_rpc/io_error.h"

namespace tazu_rpc::wire {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) = 0;

  // Sources backed by shared memory may hand out the next `size` bytes
  // without copying (a view kept alive by the source's owner) and consume
  // them. Returns null when the source cannot, or holds fewer bytes; the
  // caller then reads as usual.
  virtual arrow::BufferPtr ReadShared(size_t size) { return nullptr; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) = 0;
  virtual std::expected<void, io::IoError> Flush() { return {}; }
};

// In-memory bytes consumed from the front. Over a shared buffer it serves
// ReadShared without copying; over a plain span the caller keeps the bytes
// alive for the source's lifetime.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(arrow::BufferPtr buffer)
      : owner_(std::move(buffer)),
        bytes_(owner_->data(), static_cast<size_t>(owner_->size())) {}

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  arrow::BufferPtr ReadShared(size_t size) override;

  // The bytes not consumed yet.
  std::span<const uint8_t> remaining() const { return bytes_.subspan(position_); }

 private:
  arrow::BufferPtr owner_;
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// A growable byte buffer that accepts everything offered.
class VectorSink final : public ByteSink {
 public:
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }
  void Reserve(size_t n) { bytes_.reserve(n); }

 private:
  std::vector<uint8_t> bytes_;
};

// A file descriptor (pipe, plain TCP socket, file); not owned, not closed.
// Errors carry the system's text; EINTR is reported as kInterrupted.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
};

}  // namespace tazu_rpc::wire
