/*
 * Implements the byte sources and sinks under the wire format: memory, plain descriptors, sockets
 * and buffering wrappers. Writes gather small pieces in a buffer until a message no longer fits,
 * and then send the buffered bytes ahead of the new ones, so order on the wire equals order of
 * calls. Reads may return fewer bytes than asked for, and zero for a non-empty request means the
 * end of input. Bytes held by a buffering sink reach the other side only after a later overflow or
 * a Flush, so a writer must flush before it waits for an answer.
 */
#include "tazu_rpc/wire/io.h"

#include "wire/io_vectors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tazu_rpc::wire {
namespace {

// Pieces of one send kept on the stack; a send of more spills to the heap.
constexpr size_t kInlinePieces = 64;

// Copies all of `pieces` behind the `used` bytes of a write buffer when they
// fit in its room; false (and nothing copied) when they do not.
bool AppendIfRoom(uint8_t* buffer, size_t capacity, size_t& used,
                  std::span<const std::span<const uint8_t>> pieces) {
  // The total is summed before anything is copied, so a message goes in whole or not at all.
  size_t total = 0;
  for (std::span<const uint8_t> piece : pieces) total += piece.size();
  // used never exceeds capacity, so the subtraction cannot wrap. With 8192 bytes of room and 8000
  // used, 192 more fit and 193 do not.
  if (total > capacity - used) return false;
  for (std::span<const uint8_t> piece : pieces) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(buffer + used, piece.data(), piece.size());
    used += piece.size();
  }
  return true;
}

}  // namespace

std::expected<void, io::IoError> WriteAll(ByteSink& sink, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kWriteChunkLimit));
    auto n = sink.Write(bytes.first(chunk));
    if (!n) {
      // bytes has not moved yet, so the same chunk is offered again.
      if (n.error().kind() == io::IoErrorKind::kInterrupted) continue;
      return std::unexpected(n.error());
    }
    // A sink that accepts nothing without an error would keep this loop going for ever.
    if (*n == 0) {
      return std::unexpected(io::IoError(io::IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    // The min keeps subspan within its bounds even if a sink reports more than it was offered.
    bytes = bytes.subspan(std::min(*n, chunk));
  }
  return {};
}

// The fallback for sinks without a gathering write of their own: pieces go out one after another,
// so an error can leave the earlier ones already written.
std::expected<void, io::IoError> ByteSink::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  for (std::span<const uint8_t> piece : pieces) {
    if (auto written = WriteAll(*this, piece); !written) return written;
  }
  return {};
}

std::expected<size_t, io::IoError> MemorySource::Read(std::span<uint8_t> buffer) {
  // position_ stays at or below the size, so the difference cannot wrap; at the end it is 0 and so
  // is the result.
  const size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

arrow::BufferPtr MemorySource::ReadShared(size_t size) {
  // On null the position has not moved, so the caller can still fetch the same bytes with Read.
  if (!owner_ || size > bytes_.size() - position_) return nullptr;
  // The position within bytes_ serves as the offset into owner_, so both must begin at the same
  // byte. The slice shares memory instead of copying it.
  auto view = owner_->Slice(static_cast<int64_t>(position_), static_cast<int64_t>(size));
  position_ += size;
  return view;
}

void advise_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Below 8 MiB the advice is skipped.
  if (size < 4 * kHuge) return;
  // Rounding the start up and the end down to 2 MiB keeps the advice inside the allocation. Data
  // at 3 MiB with a size of 9 MiB is advised from 4 MiB to 12 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void VectorSink::Reserve(size_t n) {
  if (n <= bytes_.capacity()) return;
  bytes_.reserve(n);
  // Must follow reserve, which may move the data to a new allocation.
  advise_huge_pages(bytes_.data(), bytes_.capacity());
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
  // A send refused with ENOTSOCK has written nothing, so the same bytes can go to write() without
  // duplication.
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(io::IoError::FromErrno(errno));
  return static_cast<size_t>(n);
}

// A requested size of 0 becomes 1, so the buffer is never empty. Its memory starts uninitialised,
// and only the first used_ bytes are ever sent.
SocketSink::SocketSink(int fd, size_t buffer_size)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, io::IoError> SocketSink::Write(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[1] = {bytes};
  if (auto written = WriteGather(one); !written) return std::unexpected(written.error());
  // The gathering write takes all bytes or fails, so a short count is not possible here.
  return bytes.size();
}

std::expected<void, io::IoError> SocketSink::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  if (AppendIfRoom(buffer_.get(), capacity_, used_, pieces)) return {};
  // The buffered bytes go first, in the same send; a message's pieces fit
  // the inline array, so the common send allocates nothing.
  std::array<std::span<const uint8_t>, kInlinePieces> inline_all;
  std::vector<std::span<const uint8_t>> spilled;
  std::span<std::span<const uint8_t>> all(inline_all);
  // One slot is set aside for the buffered bytes: 63 pieces still fit the inline array, 64 go to
  // the heap.
  if (pieces.size() + 1 > kInlinePieces) {
    spilled.resize(pieces.size() + 1);
    all = spilled;
  }
  size_t count = 0;
  if (used_ > 0) all[count++] = {buffer_.get(), used_};
  for (std::span<const uint8_t> piece : pieces) all[count++] = piece;
  // Reset before the send, which still reads the buffer through the span above. After a failure
  // these bytes are not offered again, since part of them may already be out.
  used_ = 0;
  return SendAll(all.first(count));
}

std::expected<void, io::IoError> SocketSink::Flush() {
  if (used_ == 0) return {};
  const std::span<const uint8_t> one[1] = {{buffer_.get(), used_}};
  used_ = 0;
  return SendAll(one);
}

// sendmsg with MSG_NOSIGNAL, so a closed peer is an EPIPE error rather than a
// signal; writev on descriptors that are not sockets. Continues short sends
// and retries interrupted ones.
std::expected<void, io::IoError> SocketSink::SendAll(std::span<const std::span<const uint8_t>> pieces) {
  IoVectors vectors(pieces);
  bool socket = true;
  while (!vectors.done()) {
    // One call takes at most IOV_MAX vectors; the loop sends the rest in later rounds.
    const size_t count = vectors.next_count(IOV_MAX);
    ssize_t n = -1;
    if (socket) {
      msghdr message{};
      message.msg_iov = vectors.next();
      message.msg_iovlen = count;
      n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        // Remembered for the rest of this call, so later rounds go straight to writev.
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd_, vectors.next(), static_cast<int>(count));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::FromErrno(errno));
    }
    // IoVectors leaves out empty pieces, so zero bytes sent means no progress rather than nothing
    // to do.
    if (n == 0) {
      return std::unexpected(io::IoError(io::IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    // After 15 bytes of pieces sized 10 and 20, the first is done and the second continues at its
    // byte 5 with 15 left.
    vectors.Advance(static_cast<size_t>(n));
  }
  return {};
}

SocketSource::SocketSource(int fd, size_t buffer_size)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, io::IoError> SocketSource::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (begin_ == end_) {
    // One read fills the caller's buffer first and the own buffer with what
    // follows, so a body lands in place without a second copy.
    iovec vectors[2] = {{buffer.data(), buffer.size()}, {buffer_.get(), capacity_}};
    // A request at least as large as the own buffer is read alone, with no read-ahead behind it.
    const ssize_t n = ::readv(fd_, vectors, buffer.size() >= capacity_ ? 1 : 2);
    if (n < 0) return std::unexpected(io::IoError::FromErrno(errno));
    const auto got = static_cast<size_t>(n);
    if (got <= buffer.size()) return got;
    // If the caller asks for 100 bytes and 350 arrive, 100 are returned and 250 wait in the own
    // buffer for the next call.
    begin_ = 0;
    end_ = got - buffer.size();
    return buffer.size();
  }
  // Buffered bytes are handed out without another system call, even when they cover only part of
  // the request.
  const size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

BufferedSink::BufferedSink(ByteSink& inner, size_t buffer_size)
    : inner_(inner),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, io::IoError> BufferedSink::Write(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[1] = {bytes};
  if (auto written = WriteGather(one); !written) return std::unexpected(written.error());
  return bytes.size();
}

std::expected<void, io::IoError> BufferedSink::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  if (AppendIfRoom(buffer_.get(), capacity_, used_, pieces)) return {};
  // Older bytes must reach the inner sink before the new pieces bypass the buffer, or the stream
  // would be out of order.
  if (auto drained = Drain(); !drained) return drained;
  return inner_.WriteGather(pieces);
}

std::expected<void, io::IoError> BufferedSink::Flush() {
  // Draining first matters: flushing the inner sink alone would leave this buffer's bytes behind.
  if (auto drained = Drain(); !drained) return drained;
  return inner_.Flush();
}

std::expected<void, io::IoError> BufferedSink::Drain() {
  if (used_ == 0) return {};
  const size_t used = used_;
  used_ = 0;
  return WriteAll(inner_, {buffer_.get(), used});
}

BufferedSource::BufferedSource(ByteSource& inner, size_t buffer_size)
    : inner_(inner),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer_size, 1))),
      capacity_(std::max<size_t>(buffer_size, 1)) {}

std::expected<size_t, io::IoError> BufferedSource::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (begin_ == end_) {
    // A large request skips the buffer and saves a copy; this is sound only because the buffer is
    // empty here.
    if (buffer.size() >= capacity_) return inner_.Read(buffer);
    auto n = inner_.Read({buffer_.get(), capacity_});
    // On an error or the end of input the buffer stays empty, so the next Read asks the inner
    // source again.
    if (!n || *n == 0) return n;
    begin_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<void, io::IoError> SetTcpNoDelay(int fd) {
  const int one = 1;
  // Turns off Nagle's algorithm, so a small write is not held back while earlier data awaits
  // acknowledgement.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    return std::unexpected(io::IoError::FromErrno(errno));
  }
  return {};
}

}  // namespace tazu_rpc::wire
