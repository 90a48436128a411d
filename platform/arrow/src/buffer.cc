/*
 * Allocates aligned memory and manages it as immutable, shared Buffers or a growable
 * MutableBuffer. A Buffer pairs a data range with an owner that keeps the memory alive, and also
 * records the allocation the range belongs to, which slices pass on. A MutableBuffer collects
 * bytes through Append, or through Reserve followed by Commit, and Finish hands its block to a
 * Buffer without copying.
 */
#include "arrow/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace arrow {

namespace {

// The mask works only for a power of two. With an alignment of 64, 65 becomes 128 and 64 stays 64.
int64_t RoundUp64(int64_t n) { return (n + kBufferAlignment - 1) & ~(kBufferAlignment - 1); }

// The unit of every allocation: its alignment is the buffer alignment, so an
// array of them is aligned as a buffer must be.
struct alignas(kBufferAlignment) AlignedBlock {
  uint8_t bytes[kBufferAlignment];
};

// An aligned block of at least max(capacity, 64) bytes, rounded up; zeroed
// only when asked (room about to be overwritten is left as it is, so that
// untouched pages cost nothing). The bytes and the count that owns them are
// one allocation: small buffers are the common case, and a second one would
// double their cost.
Result<std::shared_ptr<uint8_t>> AllocateAligned(int64_t capacity, int64_t* rounded, bool zero) {
  // Tested before rounding, so negative or oversized requests stay out of the arithmetic below.
  if (capacity < 0 || capacity > kMaxAllocationSize) {
    return Fail(Error::Memory("cannot allocate " + std::to_string(capacity) + " bytes"));
  }
  // At least one block, so even a zero-byte request yields a non-null pointer.
  const int64_t bytes = std::max<int64_t>(RoundUp64(capacity), kBufferAlignment);
  std::shared_ptr<AlignedBlock[]> block;
  try {
    block = std::make_shared_for_overwrite<AlignedBlock[]>(static_cast<size_t>(bytes / kBufferAlignment));
  } catch (const std::bad_alloc&) {
    return Fail(Error::Memory("allocation of " + std::to_string(bytes) + " bytes failed"));
  }
  uint8_t* p = block[0].bytes;
  if (zero) std::memset(p, 0, static_cast<size_t>(bytes));
  *rounded = bytes;
  // Aliasing constructor: the result points at the bytes but shares ownership of the whole block
  // array.
  return std::shared_ptr<uint8_t>(std::move(block), p);
}

}  // namespace

// Zeroes the whole rounded capacity, not just size bytes. The result is non-const, so the caller
// can fill it.
Result<std::shared_ptr<Buffer>> Buffer::Allocate(int64_t size) {
  int64_t capacity = 0;
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<uint8_t> block, AllocateAligned(size, &capacity, true));
  // Taken before block is moved into the owner, after which block.get() would be null.
  uint8_t* data = block.get();
  return std::make_shared<Buffer>(std::shared_ptr<const void>(std::move(block)), data, size, data,
                                  capacity, true);
}

Result<BufferPtr> Buffer::CopyOf(const void* data, int64_t size) {
  int64_t capacity = 0;
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<uint8_t> block, AllocateAligned(size, &capacity, false));
  uint8_t* p = block.get();
  // The guard lets an empty copy pass a null data pointer.
  if (size > 0) std::memcpy(p, data, static_cast<size_t>(size));
  // Only the padding needs clearing: with 64-byte alignment, 100 copied bytes leave 28 to zero.
  std::memset(p + std::max<int64_t>(size, 0), 0,
              static_cast<size_t>(capacity - std::max<int64_t>(size, 0)));
  return BufferPtr(std::make_shared<const Buffer>(std::shared_ptr<const void>(std::move(block)), p,
                                                  size, p, capacity, false));
}

// Copies nothing; owner must keep data alive. The wrapped range is recorded as the whole
// allocation, so two wraps of different parts of one block count as two allocations. Use the
// overload below to name the real block.
BufferPtr Buffer::Wrap(std::shared_ptr<const void> owner, const void* data, int64_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  return std::make_shared<const Buffer>(std::move(owner), p, size, p, size, false);
}

BufferPtr Buffer::Wrap(std::shared_ptr<const void> owner, const void* data, int64_t size,
                       const void* allocation_start, int64_t allocation_capacity) {
  return std::make_shared<const Buffer>(std::move(owner), static_cast<const uint8_t*>(data), size,
                                        static_cast<const uint8_t*>(allocation_start),
                                        allocation_capacity, false);
}

BufferPtr Buffer::Slice(int64_t offset, int64_t length) const {
  offset = std::clamp<int64_t>(offset, 0, size_);
  length = std::clamp<int64_t>(length, 0, size_ - offset);
  // Passes on the parent's allocation start and capacity, so slices are recognised as one
  // allocation when memory is totalled.
  return std::make_shared<const Buffer>(owner_, data_ + offset, length, allocation_start_,
                                        allocation_capacity_, false);
}

bool Buffer::Equals(const Buffer& other) const {
  if (size_ != other.size_) return false;
  // Settles empty buffers before memcmp, which must not be given null pointers even for zero
  // bytes.
  if (size_ == 0 || data_ == other.data_) return true;
  return std::memcmp(data_, other.data_, static_cast<size_t>(size_)) == 0;
}

Result<void> MutableBuffer::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return Ok();
  // Doubling keeps repeated appends linear overall: going from 64 to 65 bytes reserves 128. Where
  // doubling would pass the maximum, the exact request is tried instead.
  int64_t wanted = std::max<int64_t>(capacity, capacity_ * 2);
  if (wanted > kMaxAllocationSize) wanted = capacity;
  int64_t rounded = 0;
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<uint8_t> block, AllocateAligned(wanted, &rounded, false));
  if (size_ > 0) std::memcpy(block.get(), data_, static_cast<size_t>(size_));
  // Replaced only after the new block exists and is filled, so a failed allocation leaves the
  // buffer unchanged. Pointers into the old block are stale from here on, and room beyond size_ is
  // uninitialised.
  allocation_ = std::move(block);
  data_ = allocation_.get();
  capacity_ = rounded;
  return Ok();
}

Result<void> MutableBuffer::Resize(int64_t size) {
  if (size < 0) return Fail(Error::InvalidArgument("negative buffer size"));
  ARROW_RETURN_NOT_OK(Reserve(size));
  // Clears from the current size, so bytes left behind by an earlier shrink do not reappear.
  // Shrinking keeps the capacity.
  if (size > size_) std::memset(data_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  return Ok();
}

// For bytes the caller wrote directly after the current end, within room obtained from Reserve. It
// only moves the size, so bytes not actually written would be exposed as they are.
Result<void> MutableBuffer::Commit(int64_t written) {
  if (written < 0 || written > capacity_ - size_) {
    return Fail(Error::InvalidArgument("committed bytes beyond the reserved room"));
  }
  size_ += written;
  return Ok();
}

Result<void> MutableBuffer::Append(const void* data, int64_t length) {
  if (length <= 0) return Ok();
  // Written as a subtraction so that size_ + length is not computed until it is known to fit.
  if (length > kMaxAllocationSize - size_) {
    return Fail(Error::Memory("buffer would exceed the maximum allocation size"));
  }
  ARROW_RETURN_NOT_OK(Reserve(size_ + length));
  // The source must not lie inside this buffer, since Reserve may just have released the old
  // block.
  std::memcpy(data_ + size_, data, static_cast<size_t>(length));
  size_ += length;
  return Ok();
}

Result<void> MutableBuffer::AppendFill(uint8_t byte, int64_t length) {
  if (length <= 0) return Ok();
  if (length > kMaxAllocationSize - size_) {
    return Fail(Error::Memory("buffer would exceed the maximum allocation size"));
  }
  ARROW_RETURN_NOT_OK(Reserve(size_ + length));
  std::memset(data_ + size_, byte, static_cast<size_t>(length));
  size_ += length;
  return Ok();
}

Result<BufferPtr> MutableBuffer::Finish() {
  // Gives an empty result a real, non-null data pointer.
  if (!allocation_) ARROW_RETURN_NOT_OK(Reserve(kBufferAlignment));
  auto buffer = std::make_shared<const Buffer>(std::shared_ptr<const void>(allocation_), data_,
                                               size_, data_, capacity_, false);
  // Letting go of the block makes later appends allocate a new one instead of writing into the
  // finished Buffer, so this object can be reused.
  allocation_.reset();
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return BufferPtr(std::move(buffer));
}

}  // namespace arrow
