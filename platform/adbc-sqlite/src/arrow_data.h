// In-memory Arrow arrays and schemas that the driver builds and hands out
// through the Arrow C data interface.
//
// The driver links no Arrow library: it builds column buffers itself
// (ByteBuffer), assembles them into an ArrayData tree and exports that tree
// as ArrowArray structs whose release callbacks free exactly what the tree
// owns. Schemas are described by a Field tree and exported the same way.
//
// Export contract (the C data interface's): every exported ArrowArray and
// ArrowSchema, children included, has its own release callback; releasing a
// parent releases the children that the consumer has not moved out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_abi.h"

namespace adbc_sqlite {

// A growable, malloc-backed byte buffer without zero-initialisation on growth.
// A buffer that was never written still has a (small) allocation once
// `EnsureAllocated` ran, so exported mandatory buffers are never null.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept { Swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      Swap(other);
    }
    return *this;
  }
  ~ByteBuffer() { Reset(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool allocated() const { return data_ != nullptr; }

  void Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    size_t grown = capacity_ < 64 ? 64 : capacity_ * 2;
    if (grown < capacity) grown = capacity;
    void* p = std::realloc(data_, grown);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = grown;
  }
  void EnsureAllocated() { Reserve(8); }

  void Append(const void* bytes, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) Reserve(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  template <typename T>
  void AppendValue(T value) {
    if (size_ + sizeof(T) > capacity_) Reserve(size_ + sizeof(T));
    std::memcpy(data_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  // Grows the size by n bytes, filled with `fill`.
  void AppendFill(size_t n, uint8_t fill) {
    if (n == 0) return;
    Reserve(size_ + n);
    std::memset(data_ + size_, fill, n);
    size_ += n;
  }
  void Resize(size_t n) {
    Reserve(n);
    size_ = n;
  }
  void Clear() { size_ = 0; }
  void Reset() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void Swap(ByteBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A validity bitmap that materialises only once a null is appended: a column
// without nulls exports a null bitmap pointer (allowed when null_count is 0).
class ValidityBitmap {
 public:
  void AppendValid() {
    if (bits_.allocated()) SetBit(length_, true);
    ++length_;
  }
  void AppendNull() {
    if (!bits_.allocated()) Materialise();
    SetBit(length_, false);
    ++length_;
    ++null_count_;
  }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  bool IsValid(int64_t i) const {
    return !bits_.allocated() || ((bits_.data()[i / 8] >> (i % 8)) & 1) != 0;
  }
  // The bitmap, or an unallocated buffer when there is no null.
  ByteBuffer Take() {
    length_ = 0;
    null_count_ = 0;
    ByteBuffer out = std::move(bits_);
    bits_ = ByteBuffer();
    return out;
  }

 private:
  void Materialise() {
    // Everything appended so far was valid.
    size_t bytes = static_cast<size_t>(length_ / 8 + 1);
    bits_.AppendFill(bytes, 0xff);
  }
  void SetBit(int64_t i, bool v) {
    size_t byte = static_cast<size_t>(i / 8);
    if (byte >= bits_.size()) bits_.AppendFill(byte + 1 - bits_.size(), 0);
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if (v)
      bits_.data()[byte] |= mask;
    else
      bits_.data()[byte] &= static_cast<uint8_t>(~mask);
  }
  ByteBuffer bits_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

// One array node: its buffers in C data interface order (an unallocated
// buffer exports as a null pointer) and its children.
struct ArrayData {
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<ByteBuffer> buffers;
  std::vector<std::unique_ptr<ArrayData>> children;
};

// Moves `data` into `out`, which takes ownership of every buffer.
void ExportArray(std::unique_ptr<ArrayData> data, ArrowArray* out);

// A schema node: format string, name, nullability, children.
struct Field {
  std::string name;
  std::string format;
  bool nullable = true;
  std::vector<Field> children;

  static Field Make(std::string name, std::string format, bool nullable = true,
                    std::vector<Field> children = {}) {
    Field f;
    f.name = std::move(name);
    f.format = std::move(format);
    f.nullable = nullable;
    f.children = std::move(children);
    return f;
  }
  // list<item: child>
  static Field List(std::string name, Field item, bool nullable = true) {
    item.name = "item";
    return Make(std::move(name), "+l", nullable, {std::move(item)});
  }
  static Field Struct(std::string name, std::vector<Field> children, bool nullable = true) {
    return Make(std::move(name), "+s", nullable, std::move(children));
  }
};

// Exports `field` (a copy of it) into `out`.
void ExportSchema(const Field& field, ArrowSchema* out);

// ---------------------------------------------------------------------------
// Generic builders for the catalog results (small, nested, not hot).

class Builder {
 public:
  virtual ~Builder() = default;
  virtual void AppendNull() = 0;
  virtual int64_t length() const = 0;
  virtual std::unique_ptr<ArrayData> Finish() = 0;
};

class StringBuilder final : public Builder {
 public:
  void Append(std::string_view s);
  void AppendOrNull(const char* s) {
    if (s)
      Append(s);
    else
      AppendNull();
  }
  void AppendNull() override;
  int64_t length() const override { return validity_.length(); }
  std::unique_ptr<ArrayData> Finish() override;

 private:
  ValidityBitmap validity_;
  ByteBuffer offsets_;
  ByteBuffer data_;
};

template <typename T>
class FixedBuilder final : public Builder {
 public:
  void Append(T v) {
    validity_.AppendValid();
    values_.AppendValue(v);
  }
  void AppendNull() override {
    validity_.AppendNull();
    values_.AppendValue(T{});
  }
  int64_t length() const override { return validity_.length(); }
  std::unique_ptr<ArrayData> Finish() override {
    auto out = std::make_unique<ArrayData>();
    out->length = validity_.length();
    out->null_count = validity_.null_count();
    values_.EnsureAllocated();
    out->buffers.push_back(validity_.Take());
    out->buffers.push_back(std::move(values_));
    values_ = ByteBuffer();
    return out;
  }

 private:
  ValidityBitmap validity_;
  ByteBuffer values_;
};

class BoolBuilder final : public Builder {
 public:
  void Append(bool v);
  void AppendNull() override;
  int64_t length() const override { return validity_.length(); }
  std::unique_ptr<ArrayData> Finish() override;

 private:
  ValidityBitmap validity_;
  ByteBuffer bits_;
};

// list<child>: call child() appends, then Close() to end the current list;
// AppendNull() appends a null list.
class ListBuilder final : public Builder {
 public:
  explicit ListBuilder(std::unique_ptr<Builder> child) : child_(std::move(child)) {}
  template <typename B>
  B& child() {
    return static_cast<B&>(*child_);
  }
  void Close();
  void AppendNull() override;
  int64_t length() const override { return validity_.length(); }
  std::unique_ptr<ArrayData> Finish() override;

 private:
  ValidityBitmap validity_;
  ByteBuffer offsets_;
  std::unique_ptr<Builder> child_;
};

// struct<children>: fill every child once, then Close(); AppendNull()
// appends a null row (and a null to each child).
class StructBuilder final : public Builder {
 public:
  explicit StructBuilder(std::vector<std::unique_ptr<Builder>> children)
      : children_(std::move(children)) {}
  template <typename B>
  B& child(size_t i) {
    return static_cast<B&>(*children_[i]);
  }
  void Close() { validity_.AppendValid(); }
  void AppendNull() override;
  int64_t length() const override { return validity_.length(); }
  std::unique_ptr<ArrayData> Finish() override;

 private:
  ValidityBitmap validity_;
  std::vector<std::unique_ptr<Builder>> children_;
};

// Dense union: Append(type_id) records that the next value lives at the
// child's current end; the caller then appends exactly one value to that child.
class DenseUnionBuilder final : public Builder {
 public:
  explicit DenseUnionBuilder(std::vector<std::unique_ptr<Builder>> children)
      : children_(std::move(children)) {}
  template <typename B>
  B& child(size_t i) {
    return static_cast<B&>(*children_[i]);
  }
  void Append(int8_t type_id);
  // Unions have no validity of their own: a null goes into child 0.
  void AppendNull() override;
  int64_t length() const override { return length_; }
  std::unique_ptr<ArrayData> Finish() override;

 private:
  int64_t length_ = 0;
  ByteBuffer type_ids_;
  ByteBuffer offsets_;
  std::vector<std::unique_ptr<Builder>> children_;
};

// Builds an empty-or-filled builder tree matching `field` (formats "u", "b",
// "c","s","i","l", "+l", "+s", "+m", "+ud:..."). Returns null for unsupported
// formats (a programming error in the caller).
std::unique_ptr<Builder> MakeBuilder(const Field& field);

}  // namespace adbc_sqlite
