// Buffer: an immutable view (data pointer, size) into a shared allocation.
//
// A Buffer keeps its allocation alive through a shared owner, so slices and
// arrays built from one IPC body or one C-ABI array share the same memory
// without copying. Every Buffer also knows the bounds of the allocation it
// points into (allocation_start(), allocation_capacity()), so callers can
// tell the bytes a batch references from the bytes it keeps alive.
//
// Allocations made here are 64-byte aligned and their capacity is a multiple
// of 64. Buffer::Allocate and CopyOf leave every byte beyond size() up to the
// capacity zero; the room a MutableBuffer reserves is not initialised (it is
// about to be overwritten, and untouched pages cost no memory), so bytes
// beyond size() of its buffers are unspecified. Memory wrapped with
// Wrap() has whatever alignment it has: readers must not assume alignment and
// read multi-byte values with memcpy (see bit_util.h, LoadUnaligned).
//
// Allocation failure is reported as Error::Memory, never an abort.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "arrow/error.h"

namespace arrow {

inline constexpr int64_t kBufferAlignment = 64;
// Largest allocation this layer will attempt (anything above is refused as a
// memory error before calling the allocator).
inline constexpr int64_t kMaxAllocationSize = int64_t{1} << 56;

class Buffer;
using BufferPtr = std::shared_ptr<const Buffer>;

class Buffer {
 public:
  // A zero-filled, 64-byte aligned buffer of `size` bytes. It is writable
  // through mutable_data() until it is shared as a BufferPtr.
  static Result<std::shared_ptr<Buffer>> Allocate(int64_t size);
  // A fresh aligned copy of the bytes.
  static Result<BufferPtr> CopyOf(const void* data, int64_t size);
  static Result<BufferPtr> CopyOf(std::string_view bytes) {
    return CopyOf(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // A zero-copy view of foreign memory kept alive by `owner` (may be null for
  // static memory). The allocation bounds are the view itself.
  static BufferPtr Wrap(std::shared_ptr<const void> owner, const void* data, int64_t size);
  // As above with the bounds of the enclosing allocation given explicitly;
  // [data, data + size) must lie inside [start, start + capacity).
  static BufferPtr Wrap(std::shared_ptr<const void> owner, const void* data, int64_t size,
                        const void* allocation_start, int64_t allocation_capacity);

  Buffer(std::shared_ptr<const void> owner, const uint8_t* data, int64_t size,
         const uint8_t* allocation_start, int64_t allocation_capacity, bool is_mutable)
      : owner_(std::move(owner)),
        data_(data),
        size_(size),
        allocation_start_(allocation_start),
        allocation_capacity_(allocation_capacity),
        mutable_(is_mutable) {}

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }
  // Writable pointer for buffers from Allocate(); null for wrapped memory.
  uint8_t* mutable_data() { return mutable_ ? const_cast<uint8_t*>(data_) : nullptr; }

  // Bounds of the allocation this buffer points into.
  const uint8_t* allocation_start() const { return allocation_start_; }
  int64_t allocation_capacity() const { return allocation_capacity_; }
  // The owner that keeps the allocation alive (shared by slices).
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // A view of [offset, offset + length) sharing the allocation; the range is
  // clamped to this buffer's bounds.
  BufferPtr Slice(int64_t offset, int64_t length) const;
  BufferPtr Slice(int64_t offset) const { return Slice(offset, size_ - offset); }

  // Byte-wise equality of the viewed ranges.
  bool Equals(const Buffer& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_;
  int64_t size_;
  const uint8_t* allocation_start_;
  int64_t allocation_capacity_;
  bool mutable_;
};

// MutableBuffer: the growable byte buffer of builders and encoders. Owns a
// 64-byte aligned allocation; growth is amortised (doubling). Finish() hands
// the bytes over as an immutable Buffer without copying and leaves this
// buffer empty.
class MutableBuffer {
 public:
  MutableBuffer() = default;
  MutableBuffer(MutableBuffer&&) noexcept = default;
  MutableBuffer& operator=(MutableBuffer&&) noexcept = default;
  MutableBuffer(const MutableBuffer&) = delete;
  MutableBuffer& operator=(const MutableBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return data_; }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  // Ensures capacity for at least `capacity` bytes; the room past size() is
  // not initialised.
  Result<void> Reserve(int64_t capacity);
  // Sets the size; new bytes are zero.
  Result<void> Resize(int64_t size);
  // Adds `written` bytes that the caller wrote into the reserved room past
  // size() (through mutable_data()) to the buffer, without touching them.
  Result<void> Commit(int64_t written);
  Result<void> Append(const void* data, int64_t length);
  Result<void> Append(std::string_view bytes) {
    return Append(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // Appends `length` copies of `byte`.
  Result<void> AppendFill(uint8_t byte, int64_t length);
  // Appends a trivially copyable value's bytes (native = little-endian here).
  template <typename T>
  Result<void> AppendValue(const T& value) {
    return Append(&value, static_cast<int64_t>(sizeof(T)));
  }

  // The bytes as an immutable buffer (an empty allocation when nothing was
  // appended); this buffer is empty afterwards.
  Result<BufferPtr> Finish();

 private:
  std::shared_ptr<uint8_t> allocation_;
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

}  // namespace arrow
