// Builders: append values one by one, then Finish() into an immutable Array.
//
// Every builder can be constructed from its DataTypePtr (parameterless
// types also by default). Every builder tracks its own validity bitmap and null count. Append* return
// Result<void>: the only failures are allocation failure (Error::Memory), an
// offset or dictionary key that no longer fits its type, and values of the
// wrong width (Error::InvalidArgument). Finish() hands the built array over
// and leaves the builder empty and reusable with the same type.
//
// Nested builders own their child builders. To append one nested value, call
// the parent's Append(...) and then append the child values to the child
// builders (see each class). AppendNull() on a nested builder takes care of
// the children itself where the layout needs child slots (struct, fixed-size
// list, sparse union).
//
// MakeBuilder(type) creates the builder tree for any type that has one
// (everything except the view types and run-end encoded).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/type.h"

namespace arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  // One null slot.
  virtual Result<void> AppendNull() = 0;
  // One valid slot holding the type's empty value (0, false, empty bytes,
  // empty list, struct of empty values, ...).
  virtual Result<void> AppendEmptyValue() = 0;
  Result<void> AppendNulls(int64_t n);

  // The built array; the builder is reset.
  virtual Result<ArrayDataPtr> FinishData() = 0;
  Result<ArrayPtr> Finish();

 protected:
  Result<void> AppendValidity(bool valid);
  // The validity bitmap (null when there were no nulls); resets the counters.
  Result<BufferPtr> FinishValidity();

  DataTypePtr type_;
  MutableBuffer validity_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

using ArrayBuilderPtr = std::unique_ptr<ArrayBuilder>;

// The builder for `type` (children included); Error::NotYetImplemented for
// view types and run-end encoded.
Result<ArrayBuilderPtr> MakeBuilder(const DataTypePtr& type);

// A zero-length array of any type (view and run-end types included).
Result<ArrayPtr> MakeEmptyArray(const DataTypePtr& type);
// An all-null array of `length` slots for types with a builder, laid out as
// the builder's AppendNulls would (children that may not hold nulls get
// empty values), its buffers cut from one zeroed allocation. Fails with
// Error::Memory, before allocating, when the buffers would need more than
// `max_bytes` (and never allocates more than kMaxAllocationSize).
Result<ArrayPtr> MakeArrayOfNull(const DataTypePtr& type, int64_t length,
                                 int64_t max_bytes = kMaxAllocationSize);

class NullBuilder : public ArrayBuilder {
 public:
  NullBuilder();
  explicit NullBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override { return AppendNull(); }
  Result<ArrayDataPtr> FinishData() override;
};

class BooleanBuilder : public ArrayBuilder {
 public:
  BooleanBuilder();
  explicit BooleanBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  Result<void> Append(bool value);
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override { return Append(false); }
  Result<ArrayDataPtr> FinishData() override;

 private:
  MutableBuffer values_;
};

// The shared singleton of a parameterless type id, or null for parametric ids.
DataTypePtr DefaultTypeFor(TypeId id);

// Fixed-width values of C type T (see array.h for the type ids and C types).
// Parametric types (timestamp, time, duration, decimal32/64) need their type.
template <TypeId kId, typename T>
class NumericBuilder : public ArrayBuilder {
 public:
  using value_type = T;
  NumericBuilder() : ArrayBuilder(DefaultTypeFor(kId)) {}
  explicit NumericBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}

  Result<void> Append(T value) {
    ARROW_RETURN_NOT_OK(values_.AppendValue(value));
    return AppendValidity(true);
  }
  Result<void> AppendValues(std::span<const T> values) {
    for (const T& v : values) ARROW_RETURN_NOT_OK(Append(v));
    return Ok();
  }
  Result<void> AppendNull() override {
    ARROW_RETURN_NOT_OK(values_.AppendValue(T{}));
    return AppendValidity(false);
  }
  Result<void> AppendEmptyValue() override { return Append(T{}); }
  Result<ArrayDataPtr> FinishData() override {
    const int64_t length = length_;
    const int64_t nulls = null_count_;
    ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
    ARROW_ASSIGN_OR_RETURN(BufferPtr values, values_.Finish());
    return ArrayData::Make(type_, length, {std::move(validity), std::move(values)}, nulls);
  }

 private:
  MutableBuffer values_;
};

using Int8Builder = NumericBuilder<TypeId::kInt8, int8_t>;
using Int16Builder = NumericBuilder<TypeId::kInt16, int16_t>;
using Int32Builder = NumericBuilder<TypeId::kInt32, int32_t>;
using Int64Builder = NumericBuilder<TypeId::kInt64, int64_t>;
using UInt8Builder = NumericBuilder<TypeId::kUInt8, uint8_t>;
using UInt16Builder = NumericBuilder<TypeId::kUInt16, uint16_t>;
using UInt32Builder = NumericBuilder<TypeId::kUInt32, uint32_t>;
using UInt64Builder = NumericBuilder<TypeId::kUInt64, uint64_t>;
using Float16Builder = NumericBuilder<TypeId::kFloat16, uint16_t>;  // raw half bits
using Float32Builder = NumericBuilder<TypeId::kFloat32, float>;
using Float64Builder = NumericBuilder<TypeId::kFloat64, double>;
using Date32Builder = NumericBuilder<TypeId::kDate32, int32_t>;
using Date64Builder = NumericBuilder<TypeId::kDate64, int64_t>;
using Time32Builder = NumericBuilder<TypeId::kTime32, int32_t>;        // needs type
using Time64Builder = NumericBuilder<TypeId::kTime64, int64_t>;        // needs type
using TimestampBuilder = NumericBuilder<TypeId::kTimestamp, int64_t>;  // needs type
using DurationBuilder = NumericBuilder<TypeId::kDuration, int64_t>;    // needs type
using Decimal32Builder = NumericBuilder<TypeId::kDecimal32, int32_t>;  // needs type
using Decimal64Builder = NumericBuilder<TypeId::kDecimal64, int64_t>;  // needs type
using MonthIntervalBuilder = NumericBuilder<TypeId::kIntervalYearMonth, int32_t>;
using DayTimeIntervalBuilder = NumericBuilder<TypeId::kIntervalDayTime, DayTimeInterval>;
using MonthDayNanoIntervalBuilder = NumericBuilder<TypeId::kIntervalMonthDayNano, MonthDayNanoInterval>;

// Values of a fixed byte width: FixedSizeBinary, Decimal128, Decimal256 (raw
// little-endian two's-complement bytes), or any fixed-width type given raw.
class FixedSizeBinaryBuilder : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(DataTypePtr type);
  int32_t byte_width() const { return byte_width_; }
  // Error::InvalidArgument unless value.size() == byte_width().
  Result<void> Append(std::string_view value);
  Result<void> Append(std::span<const uint8_t> value) {
    return Append(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override;
  Result<ArrayDataPtr> FinishData() override;

 protected:
  int32_t byte_width_;
  MutableBuffer values_;
};

// Decimal128/Decimal256 with a convenience for small unscaled values.
class DecimalBuilder : public FixedSizeBinaryBuilder {
 public:
  explicit DecimalBuilder(DataTypePtr type) : FixedSizeBinaryBuilder(std::move(type)) {}
  // The unscaled value, sign-extended to the type's width.
  Result<void> AppendInt(int64_t unscaled);
};
using Decimal128Builder = DecimalBuilder;
using Decimal256Builder = DecimalBuilder;

// Binary, Utf8 (int32 offsets), LargeBinary, LargeUtf8 (int64 offsets).
// Offsets past the type's maximum fail with Error::InvalidArgument. Utf8
// builders do not check UTF-8: callers append valid text.
template <TypeId kId, typename O>
class BaseBinaryBuilder : public ArrayBuilder {
 public:
  BaseBinaryBuilder() : ArrayBuilder(DefaultTypeFor(kId)) {}
  explicit BaseBinaryBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  Result<void> Append(std::string_view value);
  Result<void> Append(std::span<const uint8_t> value) {
    return Append(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override;
  Result<ArrayDataPtr> FinishData() override;

 private:
  Result<void> AppendOffset();
  MutableBuffer offsets_;
  MutableBuffer data_;
};

using BinaryBuilder = BaseBinaryBuilder<TypeId::kBinary, int32_t>;
using StringBuilder = BaseBinaryBuilder<TypeId::kUtf8, int32_t>;
using LargeBinaryBuilder = BaseBinaryBuilder<TypeId::kLargeBinary, int64_t>;
using LargeStringBuilder = BaseBinaryBuilder<TypeId::kLargeUtf8, int64_t>;

// List, LargeList and Map share this shape: Append() opens a new valid
// element, whose values are whatever is then appended to the value builder
// until the next Append/AppendNull/Finish.
template <TypeId kId, typename O>
class BaseListBuilder : public ArrayBuilder {
 public:
  // `type` is a List (LargeList) type; value_builder builds its value type.
  BaseListBuilder(DataTypePtr type, ArrayBuilderPtr value_builder);
  Result<void> Append();
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override { return Append(); }
  Result<ArrayDataPtr> FinishData() override;
  ArrayBuilder* value_builder() const { return value_builder_.get(); }
  template <typename B>
  B* value_builder_as() const {
    return static_cast<B*>(value_builder_.get());
  }

 private:
  Result<void> AppendOffset();
  ArrayBuilderPtr value_builder_;
  MutableBuffer offsets_;
};

using ListBuilder = BaseListBuilder<TypeId::kList, int32_t>;
using LargeListBuilder = BaseListBuilder<TypeId::kLargeList, int64_t>;

// FixedSizeList: Append() opens an element; the caller then appends exactly
// list_size values to the value builder. AppendNull() appends list_size
// empty child values itself. Finish fails with InvalidArgument when the child
// count is not length * list_size.
class FixedSizeListBuilder : public ArrayBuilder {
 public:
  FixedSizeListBuilder(DataTypePtr type, ArrayBuilderPtr value_builder);
  Result<void> Append();
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override;
  Result<ArrayDataPtr> FinishData() override;
  ArrayBuilder* value_builder() const { return value_builder_.get(); }
  template <typename B>
  B* value_builder_as() const {
    return static_cast<B*>(value_builder_.get());
  }

 private:
  ArrayBuilderPtr value_builder_;
};

// Struct: Append() marks a valid element; the caller then appends one value
// to every child builder. AppendNull() appends a null (nullable child) or an
// empty value (non-nullable child) to every child itself. Finish fails with
// InvalidArgument when a child's length differs from the struct's.
class StructBuilder : public ArrayBuilder {
 public:
  StructBuilder(DataTypePtr type, std::vector<ArrayBuilderPtr> children);
  Result<void> Append();
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override;
  Result<ArrayDataPtr> FinishData() override;
  int num_children() const { return static_cast<int>(children_.size()); }
  ArrayBuilder* child(int i) const { return children_[static_cast<size_t>(i)].get(); }
  template <typename B>
  B* child_as(int i) const {
    return static_cast<B*>(child(i));
  }

 private:
  std::vector<ArrayBuilderPtr> children_;
};

// Map: Append() opens a new valid map; the caller then appends the pairs,
// one key to key_builder() and one item to item_builder() per pair. The
// entries struct has no nulls; keys must not be null (InvalidArgument at
// Finish when a key is null or the two counts differ).
class MapBuilder : public ArrayBuilder {
 public:
  MapBuilder(DataTypePtr type, ArrayBuilderPtr key_builder, ArrayBuilderPtr item_builder);
  Result<void> Append();
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override { return Append(); }
  Result<ArrayDataPtr> FinishData() override;
  ArrayBuilder* key_builder() const { return key_builder_.get(); }
  ArrayBuilder* item_builder() const { return item_builder_.get(); }
  template <typename B>
  B* key_builder_as() const {
    return static_cast<B*>(key_builder_.get());
  }
  template <typename B>
  B* item_builder_as() const {
    return static_cast<B*>(item_builder_.get());
  }

 private:
  ArrayBuilderPtr key_builder_;
  ArrayBuilderPtr item_builder_;
  MutableBuffer offsets_;
};

// SparseUnion and DenseUnion. Append(type_code) opens an element of the
// field with that type code (InvalidArgument for an unknown code); the
// caller then appends exactly one value to child_for(type_code). For sparse
// unions Append fills the other children with empty values itself.
// AppendNull() appends an element of the first field holding a null.
class UnionBuilder : public ArrayBuilder {
 public:
  UnionBuilder(DataTypePtr type, std::vector<ArrayBuilderPtr> children);
  Result<void> Append(int8_t type_code);
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override;
  Result<ArrayDataPtr> FinishData() override;
  int num_children() const { return static_cast<int>(children_.size()); }
  ArrayBuilder* child(int i) const { return children_[static_cast<size_t>(i)].get(); }
  // The child builder of the field with this type code, or null.
  ArrayBuilder* child_for(int8_t type_code) const;

 private:
  bool dense() const { return type_->id() == TypeId::kDenseUnion; }
  std::vector<ArrayBuilderPtr> children_;
  MutableBuffer type_codes_;
  MutableBuffer offsets_;
};
using SparseUnionBuilder = UnionBuilder;
using DenseUnionBuilder = UnionBuilder;

// Dictionary with integer keys (Int8..Int64, UInt8..UInt64) over Utf8,
// LargeUtf8, Binary or LargeBinary values. Equal values share one key, in
// order of first appearance. A key that no longer fits the index type fails
// with ErrorKind::kDictionaryKeyOverflow.
class DictionaryBuilder : public ArrayBuilder {
 public:
  explicit DictionaryBuilder(DataTypePtr dictionary_type);
  Result<void> Append(std::string_view value);
  Result<void> AppendNull() override;
  Result<void> AppendEmptyValue() override { return Append(std::string_view()); }
  Result<ArrayDataPtr> FinishData() override;
  int64_t dictionary_size() const { return static_cast<int64_t>(values_.size()); }

 private:
  Result<void> AppendIndex(int64_t index);
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> memo_;
  std::vector<std::string> values_;
  MutableBuffer indices_;
};

}  // namespace arrow
