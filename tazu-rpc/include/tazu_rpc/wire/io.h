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
//   ByteSink::WriteGather
//                     writes all of several pieces in order (one framed IPC
//                     message arrives as one gather); sinks that can send
//                     them in one call override it.
//   ByteSink::Flush   pushes everything accepted so far to the peer. Sinks
//                     without buffering (byte buffers, FdSink) do nothing.
//                     Writers flush wherever they are about to wait for the
//                     peer, so a buffering sink never holds back an answer
//                     the peer waits for.
// A source or sink is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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

  // Bytes the source already holds, which the next reads hand out without
  // waiting for the peer; 0 when it holds none or cannot tell.
  virtual size_t buffered() const { return 0; }

  // Told by a serve loop where its reading stands: true just before it
  // reads the first byte of the next request, false once that request has
  // been read whole. A transport that judges its peer by phase learns from
  // it whether a wait for bytes is a wait for a next request (the peer may
  // take its time) or for the rest of one (the peer owes them); the bytes
  // themselves are never inspected for it. The default ignores it.
  virtual void BetweenRequests(bool /*between*/) {}

  // Told by a serve loop once the head of the request it reads (the
  // request stream's first message) has come whole: a transport that
  // bounds a request's head by time stops doing so. The default ignores it.
  virtual void HeadRead() {}

  // Told by a reader as it begins a message body of `bytes` that it reads
  // from here: a transport that judges whether its peer's request can
  // arrive in time learns how much is still to come. The default ignores
  // it.
  virtual void BodyAhead(uint64_t /*bytes*/) {}

  // The most bytes one IPC stream read from this source may hold at once
  // (the message being read and the dictionaries before it), when the
  // source's owner bounds what its peer may make the server hold: the
  // reader refuses a message past it before reading its bytes. None by
  // default.
  virtual std::optional<uint64_t> message_limit() const { return std::nullopt; }

  // Room for a message of `bytes` about to be read, in what the source's
  // peer may make the server hold together with its other requests, when
  // the source's owner counts it: the handle holds the room until it is
  // dropped, and the reader keeps it with the message's buffers, so that
  // it goes when the last of them does. The source may wait for room; its
  // refusal (an error carrying the RpcError) ends the read before any of
  // the message's bytes are. A null handle: nothing counted (the default).
  virtual std::expected<std::shared_ptr<const void>, io::IoError> HoldMessage(uint64_t /*bytes*/) {
    return nullptr;
  }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) = 0;
  // The default writes each piece with WriteAll.
  virtual std::expected<void, io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces);
  virtual std::expected<void, io::IoError> Flush() { return {}; }
  // Offers the sink's owner why a serve loop ends the sink's connection on
  // an error: true when the owner has reported it already or reports it its
  // own way (a transport that logs a flood of such ends once per burst), and
  // the serve loop then ends the connection without an event of its own.
  virtual bool ReportFailure(std::string_view /*error*/) { return false; }
};

inline constexpr uint64_t kWriteChunkLimit = 1'073'741'824;

// Writes all of `bytes` to `sink`: no single Write passes more than
// kWriteChunkLimit bytes; short writes are continued, interrupted ones
// retried, a write of 0 bytes fails with "failed to write whole buffer".
std::expected<void, io::IoError> WriteAll(ByteSink& sink, std::span<const uint8_t> bytes);

// In-memory bytes consumed from the front. Over a shared buffer it serves
// ReadShared without copying; over a plain span the caller keeps the bytes
// alive for the source's lifetime.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(arrow::BufferPtr buffer)
      : owner_(std::move(buffer)), bytes_(owner_->data(), static_cast<size_t>(owner_->size())) {}

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  arrow::BufferPtr ReadShared(size_t size) override;
  size_t buffered() const override { return bytes_.size() - position_; }

  // The bytes not consumed yet.
  std::span<const uint8_t> remaining() const { return bytes_.subspan(position_); }

 private:
  arrow::BufferPtr owner_;
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// A growable byte buffer that accepts everything offered.
// Asks the kernel to back the 2 MiB pages inside [data, data + size) with
// huge pages when the range spans at least 8 MiB: faulting in hundreds of
// MiB 4 KiB at a time costs more than filling them. Only advice; nothing
// changes when the system does not take it.
void advise_huge_pages(void* data, size_t size);

class VectorSink final : public ByteSink {
 public:
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }
  // Reserves room for n bytes (with huge pages when large).
  void Reserve(size_t n);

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

// A connected stream socket (or any descriptor; not owned, not closed)
// written through a bounded buffer. Writes and gathers that fit in the
// buffer's room are copied there and go out at Flush, in one call; one that
// does not fit goes out at once, behind the buffered bytes, in one vectored
// send whose pieces come straight from the caller's memory (large batch
// bodies are not copied). A writer that flushes where it waits for its peer
// thus makes one system call per flush point. Bytes not flushed are dropped
// with the sink; a failed send drops the buffered bytes too (the connection
// is cut wherever it failed).
//
// TCP sockets served through it need TCP_NODELAY (SetTcpNoDelay): with
// Nagle's algorithm a flushed answer waits for the peer's delayed
// acknowledgement of the previous one, tens of milliseconds.
class SocketSink final : public ByteSink {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  explicit SocketSink(int fd, size_t buffer_size = kDefaultBufferSize);

  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;
  std::expected<void, io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override;
  std::expected<void, io::IoError> Flush() override;

  // Bytes accepted and not yet sent.
  size_t buffered() const { return used_; }

 private:
  std::expected<void, io::IoError> SendAll(std::span<const std::span<const uint8_t>> pieces);

  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

// A descriptor (not owned, not closed) read through a buffer: with nothing
// buffered, one readv(2) fills the caller's memory and then the buffer with
// what the kernel holds beyond it, so a body lands in place and the small
// reads of the framing that follows cost no system call each. A read at
// least as large as the buffer goes straight into the caller's memory. The source may read ahead of the message it serves, so it must be
// the descriptor's only reader for its whole life (the serve loop's reader
// of a connection, the reader of a staged file).
class SocketSource final : public ByteSource {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  explicit SocketSource(int fd, size_t buffer_size = kDefaultBufferSize);

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  size_t buffered() const override { return end_ - begin_; }

 private:
  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Any sink written through a bounded buffer, for transports whose every
// write is a costly operation of their own (a QUIC stream's write is a trip
// to its I/O thread and usually a packet): what fits waits for Flush; what
// does not goes to the inner sink at once, behind the buffered bytes, piece
// by piece from the caller's memory. Flush passes everything on and then
// flushes the inner sink. Bytes not flushed are dropped with the sink.
class BufferedSink final : public ByteSink {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // `inner` outlives the sink.
  explicit BufferedSink(ByteSink& inner, size_t buffer_size = kDefaultBufferSize);

  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;
  std::expected<void, io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override;
  std::expected<void, io::IoError> Flush() override;

 private:
  std::expected<void, io::IoError> Drain();

  ByteSink& inner_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

// Any source read through a buffer: a small read takes what one read of
// the inner source brought, so the framing's many small reads cost one
// inner read; a read at least as large as the buffer goes straight to the
// caller's memory. A read of the inner source returns what it has, so this
// never waits for more bytes than a direct read would. It may read ahead of
// the message it serves: it must be the inner source's only reader.
class BufferedSource final : public ByteSource {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // `inner` outlives the source.
  explicit BufferedSource(ByteSource& inner, size_t buffer_size = kDefaultBufferSize);

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  size_t buffered() const override { return end_ - begin_ + inner_.buffered(); }
  // Passed on, except that bytes read ahead are the next request's: the
  // inner source's next wait is then for the rest of a request, not for one
  // to begin.
  void BetweenRequests(bool between) override { inner_.BetweenRequests(between && begin_ == end_); }
  void HeadRead() override { inner_.HeadRead(); }
  // Less what this source holds already.
  void BodyAhead(uint64_t bytes) override {
    inner_.BodyAhead(bytes - std::min<uint64_t>(bytes, end_ - begin_));
  }

 private:
  ByteSource& inner_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Turns off Nagle's algorithm on a TCP socket; every TCP socket that the
// serve loop answers on gets it.
std::expected<void, io::IoError> SetTcpNoDelay(int fd);

}  // namespace tazu_rpc::wire
