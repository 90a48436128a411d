// Array: a shared, immutable Arrow array, and typed read views over it.
//
// Array wraps one ArrayDataPtr. The typed views (Int64Array, StringArray,
// ListArray, ...) are Arrays too; each is built from any Array (or ArrayData)
// whose kind it accepts, which its static Is() tells by comparing type ids
// only (no casting, no inspection of parameters):
//
//   if (arrow::Int64Array::Is(array)) {
//     arrow::Int64Array ints(array);
//     int64_t v = ints.Value(0);
//   }
//
// Views are built from an Array, an ArrayPtr or an ArrayDataPtr.
// Constructing a view over an array of another kind is a contract violation.
// Accessors take an index relative to the array (0 <= i < length()); they do
// not check it. Data from outside the process must pass ValidateFull
// (validate.h) before it is read with these accessors. Values are loaded with
// memcpy, so buffers need not be aligned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "arrow/array_data.h"
#include "arrow/bit_util.h"
#include "arrow/field.h"
#include "arrow/type.h"

namespace arrow {

class Array;
using ArrayPtr = std::shared_ptr<const Array>;

class Array {
 public:
  explicit Array(ArrayDataPtr data) : data_(std::move(data)) {}
  virtual ~Array() = default;

  const ArrayDataPtr& data() const { return data_; }
  const DataTypePtr& type() const { return data_->type; }
  TypeId type_id() const { return data_->type->id(); }
  int64_t length() const { return data_->length; }
  int64_t offset() const { return data_->offset; }
  int64_t null_count() const { return data_->null_count; }
  bool IsNull(int64_t i) const { return !data_->IsValid(i); }
  bool IsValid(int64_t i) const { return data_->IsValid(i); }

  // [offset, offset + length) of this array, sharing its buffers; the range
  // is clamped to the array.
  ArrayPtr Slice(int64_t offset, int64_t length) const;
  ArrayPtr Slice(int64_t offset) const { return Slice(offset, length() - offset); }

  // Logical equality: equal types (metadata of nested fields ignored), equal
  // lengths, nulls in the same slots and equal values in the valid slots
  // (offsets respected; bytes under null slots ignored).
  bool Equals(const Array& other) const;
  bool Equals(const ArrayPtr& other) const { return other && Equals(*other); }

  // Human-readable values, e.g. "[1, null, 3]" or "[\"a\", [1, 2], {a: 1}]".
  std::string ToString() const;

 protected:
  ArrayDataPtr data_;
};

// The Array for an ArrayData (always a plain Array; use views to read).
ArrayPtr MakeArray(ArrayDataPtr data);

class NullArray : public Array {
 public:
  explicit NullArray(const Array& a) : Array(a.data()) {}
  explicit NullArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit NullArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kNull; }
};

class BooleanArray : public Array {
 public:
  explicit BooleanArray(const Array& a) : Array(a.data()) {}
  explicit BooleanArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit BooleanArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kBoolean; }
  bool Value(int64_t i) const {
    return bit_util::GetBit(data_->buffers[1]->data(), data_->offset + i);
  }
};

// Fixed-width values of C type T under type id kId.
template <TypeId kId, typename T>
class NumericArray : public Array {
 public:
  using value_type = T;
  static constexpr TypeId kTypeId = kId;
  explicit NumericArray(const Array& a) : Array(a.data()) {}
  explicit NumericArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit NumericArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == kId; }
  T Value(int64_t i) const {
    return bit_util::LoadUnaligned<T>(data_->buffers[1]->data(), data_->offset + i);
  }
};

using Int8Array = NumericArray<TypeId::kInt8, int8_t>;
using Int16Array = NumericArray<TypeId::kInt16, int16_t>;
using Int32Array = NumericArray<TypeId::kInt32, int32_t>;
using Int64Array = NumericArray<TypeId::kInt64, int64_t>;
using UInt8Array = NumericArray<TypeId::kUInt8, uint8_t>;
using UInt16Array = NumericArray<TypeId::kUInt16, uint16_t>;
using UInt32Array = NumericArray<TypeId::kUInt32, uint32_t>;
using UInt64Array = NumericArray<TypeId::kUInt64, uint64_t>;
// IEEE half-precision values as their raw 16 bits.
using Float16Array = NumericArray<TypeId::kFloat16, uint16_t>;
using Float32Array = NumericArray<TypeId::kFloat32, float>;
using Float64Array = NumericArray<TypeId::kFloat64, double>;
using Date32Array = NumericArray<TypeId::kDate32, int32_t>;  // days since epoch
using Date64Array = NumericArray<TypeId::kDate64, int64_t>;  // ms since epoch
using Time32Array = NumericArray<TypeId::kTime32, int32_t>;
using Time64Array = NumericArray<TypeId::kTime64, int64_t>;
using TimestampArray = NumericArray<TypeId::kTimestamp, int64_t>;
using DurationArray = NumericArray<TypeId::kDuration, int64_t>;
using MonthIntervalArray = NumericArray<TypeId::kIntervalYearMonth, int32_t>;
using Decimal32Array = NumericArray<TypeId::kDecimal32, int32_t>;  // unscaled value
using Decimal64Array = NumericArray<TypeId::kDecimal64, int64_t>;  // unscaled value
using DayTimeIntervalArray = NumericArray<TypeId::kIntervalDayTime, DayTimeInterval>;
using MonthDayNanoIntervalArray = NumericArray<TypeId::kIntervalMonthDayNano, MonthDayNanoInterval>;

// Fixed-size byte values: FixedSizeBinary, and the raw little-endian
// two's-complement bytes of Decimal128/Decimal256 (any fixed-width type).
class FixedSizeBinaryArray : public Array {
 public:
  explicit FixedSizeBinaryArray(const Array& a) : Array(a.data()) {}
  explicit FixedSizeBinaryArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit FixedSizeBinaryArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kFixedSizeBinary; }
  int32_t byte_width() const { return type()->bit_width() / 8; }
  std::string_view GetView(int64_t i) const {
    const int64_t w = byte_width();
    return {reinterpret_cast<const char*>(data_->buffers[1]->data() + (data_->offset + i) * w),
            static_cast<size_t>(w)};
  }
  const uint8_t* GetValue(int64_t i) const {
    return data_->buffers[1]->data() + (data_->offset + i) * byte_width();
  }
};

class Decimal128Array : public FixedSizeBinaryArray {
 public:
  using FixedSizeBinaryArray::FixedSizeBinaryArray;
  static bool Is(const Array& a) { return a.type_id() == TypeId::kDecimal128; }
};
class Decimal256Array : public FixedSizeBinaryArray {
 public:
  using FixedSizeBinaryArray::FixedSizeBinaryArray;
  static bool Is(const Array& a) { return a.type_id() == TypeId::kDecimal256; }
};

// Variable-size bytes with offsets of type O: Binary, Utf8 (int32), and
// LargeBinary, LargeUtf8 (int64).
template <TypeId kId, typename O>
class BaseBinaryArray : public Array {
 public:
  using offset_type = O;
  static constexpr TypeId kTypeId = kId;
  explicit BaseBinaryArray(const Array& a) : Array(a.data()) {}
  explicit BaseBinaryArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit BaseBinaryArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == kId; }

  // Offset of element i into the data buffer (i may equal length()).
  int64_t value_offset(int64_t i) const {
    return static_cast<int64_t>(bit_util::LoadUnaligned<O>(data_->buffers[1]->data(), data_->offset + i));
  }
  int64_t value_length(int64_t i) const { return value_offset(i + 1) - value_offset(i); }
  std::string_view GetView(int64_t i) const {
    const int64_t begin = value_offset(i);
    const uint8_t* base = data_->buffers[2] ? data_->buffers[2]->data() : nullptr;
    if (base == nullptr) return {};
    return {reinterpret_cast<const char*>(base + begin),
            static_cast<size_t>(value_offset(i + 1) - begin)};
  }
  std::string GetString(int64_t i) const { return std::string(GetView(i)); }
};

using BinaryArray = BaseBinaryArray<TypeId::kBinary, int32_t>;
using StringArray = BaseBinaryArray<TypeId::kUtf8, int32_t>;
using LargeBinaryArray = BaseBinaryArray<TypeId::kLargeBinary, int64_t>;
using LargeStringArray = BaseBinaryArray<TypeId::kLargeUtf8, int64_t>;

// BinaryView / Utf8View: 16-byte views; values of up to 12 bytes inline,
// longer ones in data buffer (buffers[2 + buffer index]).
class BinaryViewArray : public Array {
 public:
  explicit BinaryViewArray(const Array& a) : Array(a.data()) {}
  explicit BinaryViewArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit BinaryViewArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) {
    return a.type_id() == TypeId::kBinaryView || a.type_id() == TypeId::kUtf8View;
  }
  std::string_view GetView(int64_t i) const;
};

// List and LargeList: offsets of type O into the child values.
template <TypeId kId, typename O>
class BaseListArray : public Array {
 public:
  using offset_type = O;
  explicit BaseListArray(const Array& a) : Array(a.data()) {}
  explicit BaseListArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit BaseListArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == kId; }

  const FieldPtr& value_field() const { return type()->field(0); }
  int64_t value_offset(int64_t i) const {
    return static_cast<int64_t>(bit_util::LoadUnaligned<O>(data_->buffers[1]->data(), data_->offset + i));
  }
  int64_t value_length(int64_t i) const { return value_offset(i + 1) - value_offset(i); }
  // The whole child array (not sliced to this array's range).
  ArrayPtr values() const { return MakeArray(data_->children[0]); }
  // The child values of element i.
  ArrayPtr value_slice(int64_t i) const {
    return MakeArray(data_->children[0]->Slice(value_offset(i), value_length(i)));
  }
};

using ListArray = BaseListArray<TypeId::kList, int32_t>;
using LargeListArray = BaseListArray<TypeId::kLargeList, int64_t>;

class FixedSizeListArray : public Array {
 public:
  explicit FixedSizeListArray(const Array& a) : Array(a.data()) {}
  explicit FixedSizeListArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit FixedSizeListArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kFixedSizeList; }
  int32_t list_size() const { return type()->list_size(); }
  int64_t value_offset(int64_t i) const { return (data_->offset + i) * list_size(); }
  ArrayPtr values() const { return MakeArray(data_->children[0]); }
  ArrayPtr value_slice(int64_t i) const {
    return MakeArray(data_->children[0]->Slice(value_offset(i), list_size()));
  }
};

class StructArray : public Array {
 public:
  explicit StructArray(const Array& a) : Array(a.data()) {}
  explicit StructArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit StructArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kStruct; }
  int num_fields() const { return type()->num_fields(); }
  // Child i sliced to this array's offset and length.
  ArrayPtr field(int i) const;
  // The first child with this name, or null.
  ArrayPtr GetFieldByName(std::string_view name) const;
};

// Map: a list (int32 offsets) of entries structs {key, value}.
class MapArray : public BaseListArray<TypeId::kMap, int32_t> {
 public:
  using BaseListArray::BaseListArray;
  static bool Is(const Array& a) { return a.type_id() == TypeId::kMap; }
  bool keys_sorted() const { return type()->keys_sorted(); }
  // The whole entries, keys and items arrays (not sliced to this range).
  ArrayPtr entries() const { return values(); }
  ArrayPtr keys() const;
  ArrayPtr items() const;
};

// SparseUnion and DenseUnion.
class UnionArray : public Array {
 public:
  explicit UnionArray(const Array& a) : Array(a.data()) {}
  explicit UnionArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit UnionArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) {
    return a.type_id() == TypeId::kSparseUnion || a.type_id() == TypeId::kDenseUnion;
  }
  bool is_dense() const { return type_id() == TypeId::kDenseUnion; }
  // The type code of element i.
  int8_t type_code(int64_t i) const {
    return static_cast<int8_t>(data_->buffers[0]->data()[data_->offset + i]);
  }
  // Index of the field with element i's type code, or -1 if no field has it.
  int child_index(int64_t i) const;
  // Dense: offset of element i in its child; sparse: offset() + i.
  int64_t value_offset(int64_t i) const {
    if (!is_dense()) return data_->offset + i;
    return bit_util::LoadUnaligned<int32_t>(data_->buffers[1]->data(), data_->offset + i);
  }
  // The whole child array of field i (not sliced).
  ArrayPtr child(int i) const { return MakeArray(data_->children[static_cast<size_t>(i)]); }
};

class DictionaryArray : public Array {
 public:
  explicit DictionaryArray(const Array& a) : Array(a.data()) {}
  explicit DictionaryArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit DictionaryArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kDictionary; }
  // A dictionary array whose index type has this id.
  static bool Is(const Array& a, TypeId index_type) {
    return Is(a) && a.type()->index_type()->id() == index_type;
  }
  const DataTypePtr& index_type() const { return type()->index_type(); }
  // The indices as an array of the index type (same buffers, offset, nulls).
  ArrayPtr indices() const;
  // The dictionary values.
  ArrayPtr dictionary() const { return MakeArray(data_->dictionary); }
  // Index of element i, widened to 64 bits (any integer index type).
  int64_t GetIndex(int64_t i) const;
};

class RunEndEncodedArray : public Array {
 public:
  explicit RunEndEncodedArray(const Array& a) : Array(a.data()) {}
  explicit RunEndEncodedArray(const ArrayPtr& a) : Array(a->data()) {}
  explicit RunEndEncodedArray(ArrayDataPtr d) : Array(std::move(d)) {}
  static bool Is(const Array& a) { return a.type_id() == TypeId::kRunEndEncoded; }
  ArrayPtr run_ends() const { return MakeArray(data_->children[0]); }
  ArrayPtr values() const { return MakeArray(data_->children[1]); }
};

}  // namespace arrow
