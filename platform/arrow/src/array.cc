/*
 * Reads typed values out of ArrayData and renders arrays as debug text. Each view adds its array's
 * offset to the logical index before it touches a buffer, and slicing or child access wraps shared
 * data instead of copying values. ToString walks the rows through ValueToString, which recurses
 * into children, directly or through RangeToString, for nested types. The reads do no bounds
 * checks, so the data must already be valid.
 */
#include "arrow/array.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "arrow/compare.h"
#include "debug_quote.h"

namespace arrow {

ArrayPtr MakeArray(ArrayDataPtr data) { return std::make_shared<const Array>(std::move(data)); }

ArrayPtr Array::Slice(int64_t slice_offset, int64_t slice_length) const {
  return MakeArray(data_->Slice(slice_offset, slice_length));
}

bool Array::Equals(const Array& other) const { return ArrayEquals(*this, other); }

// A view is 16 bytes with the length in the first four. Up to 12 bytes of value sit inline from
// byte 4; longer values keep a buffer index at byte 8 and an offset at byte 12. The result points
// into the array's buffers and is usable only while they live.
std::string_view BinaryViewArray::GetView(int64_t i) const {
  const uint8_t* view = data_->buffers[1]->data() + (data_->offset + i) * 16;
  const int32_t size = bit_util::LoadUnaligned<int32_t>(view, 0);
  if (size <= 12) return {reinterpret_cast<const char*>(view + 4), static_cast<size_t>(size)};
  const int32_t buffer_index = bit_util::LoadUnaligned<int32_t>(view + 8, 0);
  const int32_t offset = bit_util::LoadUnaligned<int32_t>(view + 12, 0);
  // Data buffers follow the validity bitmap and the views, so buffer index 0 is buffers[2].
  const BufferPtr& data = data_->buffers[2 + static_cast<size_t>(buffer_index)];
  return {reinterpret_cast<const char*>(data->data() + offset), static_cast<size_t>(size)};
}

// Slicing a struct leaves its children uncut, so the struct's offset and length are applied here.
// A struct with offset 2 and length 3 over a 10-row child yields child rows 2 to 4.
ArrayPtr StructArray::field(int i) const {
  return MakeArray(SliceOrSelf(data_->children[static_cast<size_t>(i)], data_->offset, data_->length));
}

ArrayPtr StructArray::GetFieldByName(std::string_view name) const {
  for (int i = 0; i < num_fields(); ++i) {
    if (type()->field(i)->name() == name) return field(i);
  }
  return nullptr;
}

// Not cut to this map's offset and length: a slice of the map still returns the full key child,
// and rows are located through the map's offsets.
ArrayPtr MapArray::keys() const { return MakeArray(data_->children[0]->children[0]); }
ArrayPtr MapArray::items() const { return MakeArray(data_->children[0]->children[1]); }

// Type codes need not equal child positions: with type_ids {5, 7}, code 7 gives child 1. A code
// that no field declares gives -1, which callers must check before indexing children.
int UnionArray::child_index(int64_t i) const {
  const int8_t code = type_code(i);
  const auto& ids = type()->type_ids();
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] == code) return static_cast<int>(k);
  }
  return -1;
}

// Copies the ArrayData struct, not its buffers, so offset, length and null count carry over and
// this array keeps its own type and dictionary.
ArrayPtr DictionaryArray::indices() const {
  auto d = std::make_shared<ArrayData>(*data_);
  d->type = index_type();
  d->dictionary.reset();
  return MakeArray(std::move(d));
}

// Does not look at validity: for a null row it returns whatever the slot holds, so test for null
// first.
int64_t DictionaryArray::GetIndex(int64_t i) const {
  const uint8_t* p = data_->buffers[1]->data();
  const int64_t slot = data_->offset + i;
  switch (index_type()->id()) {
    case TypeId::kInt8: return bit_util::LoadUnaligned<int8_t>(p, slot);
    case TypeId::kInt16: return bit_util::LoadUnaligned<int16_t>(p, slot);
    case TypeId::kInt32: return bit_util::LoadUnaligned<int32_t>(p, slot);
    case TypeId::kInt64: return bit_util::LoadUnaligned<int64_t>(p, slot);
    case TypeId::kUInt8: return bit_util::LoadUnaligned<uint8_t>(p, slot);
    case TypeId::kUInt16: return bit_util::LoadUnaligned<uint16_t>(p, slot);
    case TypeId::kUInt32: return bit_util::LoadUnaligned<uint32_t>(p, slot);
    // Indices above the int64 maximum turn negative in this cast.
    case TypeId::kUInt64: return static_cast<int64_t>(bit_util::LoadUnaligned<uint64_t>(p, slot));
    default: return -1;
  }
}

namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The unsigned type keeps the shift below in 0 to 15; a signed byte of 0x80 or more would index
  // before the digits.
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string FormatDouble(double v) {
  // Shortest text that round-trips, for readable test output.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminator, so the end of the text has to come from r.ptr.
  return std::string(buf, r.ptr);
}

// Adds d.offset itself, so pass the logical index i; passing a slot would count the offset twice.
template <typename T>
T Load(const ArrayData& d, int64_t i) {
  return bit_util::LoadUnaligned<T>(d.buffers[1]->data(), d.offset + i);
}

// Declared ahead because RangeToString and ValueToString call each other.
std::string ValueToString(const ArrayDataPtr& dp, int64_t i);

// Formats the half-open range [begin, end) of a child. The positions are relative to the child,
// whose own offset is added further down; an empty range gives "[]".
std::string RangeToString(const ArrayDataPtr& d, int64_t begin, int64_t end) {
  std::string s = "[";
  for (int64_t k = begin; k < end; ++k) {
    if (k > begin) s += ", ";
    s += ValueToString(d, k);
  }
  return s + "]";
}

std::string ValueToString(const ArrayDataPtr& dp, int64_t i) {
  const ArrayData& d = *dp;
  // Comes before any buffer read, since a null slot's contents mean nothing. Unions have no bitmap
  // and pass this test; their nulls show up when the child is formatted.
  if (!d.IsValid(i)) return "null";
  const int64_t slot = d.offset + i;
  switch (d.type->id()) {
    case TypeId::kNull: return "null";
    // Booleans are bit-packed, so the slot is a bit position and Load cannot be used.
    case TypeId::kBoolean: return bit_util::GetBit(d.buffers[1]->data(), slot) ? "true" : "false";
    case TypeId::kInt8: return std::to_string(Load<int8_t>(d, i));
    case TypeId::kInt16: return std::to_string(Load<int16_t>(d, i));
    case TypeId::kInt32:
    case TypeId::kDate32:
    case TypeId::kTime32:
    case TypeId::kIntervalYearMonth:
    // Prints the stored integer without unit or scale: a Decimal32 of scale 2 holding 12345 prints
    // 12345, not 123.45.
    case TypeId::kDecimal32: return std::to_string(Load<int32_t>(d, i));
    case TypeId::kInt64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kDecimal64: return std::to_string(Load<int64_t>(d, i));
    case TypeId::kUInt8: return std::to_string(Load<uint8_t>(d, i));
    case TypeId::kUInt16: return std::to_string(Load<uint16_t>(d, i));
    case TypeId::kUInt32: return std::to_string(Load<uint32_t>(d, i));
    case TypeId::kUInt64: return std::to_string(Load<uint64_t>(d, i));
    case TypeId::kFloat16: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, bit_util::HalfToFloat(Load<uint16_t>(d, i)));
      return std::string(buf, r.ptr);
    }
    case TypeId::kFloat32: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, Load<float>(d, i));
      return std::string(buf, r.ptr);
    }
    case TypeId::kFloat64: return FormatDouble(Load<double>(d, i));
    case TypeId::kIntervalDayTime: {
      auto v = Load<DayTimeInterval>(d, i);
      return std::to_string(v.days) + "d" + std::to_string(v.milliseconds) + "ms";
    }
    case TypeId::kIntervalMonthDayNano: {
      auto v = Load<MonthDayNanoInterval>(d, i);
      return std::to_string(v.months) + "M" + std::to_string(v.days) + "d" +
             std::to_string(v.nanoseconds) + "ns";
    }
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
    // Shows the bytes in storage order, not as a number.
    case TypeId::kFixedSizeBinary: return "0x" + Hex(FixedSizeBinaryArray(dp).GetView(i));
    case TypeId::kBinary: return "0x" + Hex(BinaryArray(dp).GetView(i));
    case TypeId::kLargeBinary: return "0x" + Hex(LargeBinaryArray(dp).GetView(i));
    case TypeId::kUtf8: return internal::Quote(StringArray(dp).GetView(i));
    case TypeId::kLargeUtf8: return internal::Quote(LargeStringArray(dp).GetView(i));
    case TypeId::kBinaryView: return "0x" + Hex(BinaryViewArray(dp).GetView(i));
    case TypeId::kUtf8View: return internal::Quote(BinaryViewArray(dp).GetView(i));
    case TypeId::kList:
    case TypeId::kMap:
      // Row i spans offsets i to i + 1: with offsets 0, 3, 5, row 1 covers child rows 3 and 4.
      // This reads one offset more than there are rows. Map entries print as structs.
      return RangeToString(d.children[0], Load<int32_t>(d, i), Load<int32_t>(d, i + 1));
    case TypeId::kLargeList:
      return RangeToString(d.children[0], Load<int64_t>(d, i), Load<int64_t>(d, i + 1));
    case TypeId::kListView: {
      const int32_t off = Load<int32_t>(d, i);
      // Sizes live in a third buffer that Load does not reach, so the slot is used directly.
      const int32_t size = bit_util::LoadUnaligned<int32_t>(d.buffers[2]->data(), slot);
      return RangeToString(d.children[0], off, off + size);
    }
    case TypeId::kLargeListView: {
      const int64_t off = Load<int64_t>(d, i);
      const int64_t size = bit_util::LoadUnaligned<int64_t>(d.buffers[2]->data(), slot);
      return RangeToString(d.children[0], off, off + size);
    }
    case TypeId::kFixedSizeList: {
      const int64_t n = d.type->list_size();
      // There are no offsets to read; the position follows from the slot. With offset 2, row 1 and
      // list size 3, the slot is 3 and the child rows are 9 to 11.
      return RangeToString(d.children[0], slot * n, (slot + 1) * n);
    }
    case TypeId::kStruct: {
      std::string s = "{";
      for (int k = 0; k < d.type->num_fields(); ++k) {
        if (k) s += ", ";
        // Children are not sliced with the struct, so they are read at the slot rather than at i.
        s += d.type->field(k)->name() + ": " + ValueToString(d.children[k], slot);
      }
      return s + "}";
    }
    case TypeId::kSparseUnion:
    case TypeId::kDenseUnion: {
      UnionArray u(dp);
      const int child = u.child_index(i);
      // Guards the child lookup below, where -1 would become a huge index.
      if (child < 0) return "<bad type code>";
      return std::to_string(u.type_code(i)) + ":" +
             ValueToString(d.children[static_cast<size_t>(child)], u.value_offset(i));
    }
    case TypeId::kDictionary: {
      DictionaryArray dict(dp);
      // Prints the decoded value instead of the index; a null inside the dictionary prints as
      // null.
      return ValueToString(d.dictionary, dict.GetIndex(i));
    }
    case TypeId::kRunEndEncoded: return "<run-end encoded>";
  }
  // Reached only by an id outside the enumerators, as the switch covers each of them.
  return "?";
}

}  // namespace

std::string Array::ToString() const {
  // Rows have no slot of their own here, so both children are printed whole, whatever this array's
  // offset and length.
  if (type_id() == TypeId::kRunEndEncoded) {
    return "{run_ends: " + MakeArray(data_->children[0])->ToString() +
           ", values: " + MakeArray(data_->children[1])->ToString() + "}";
  }
  std::string s = "[";
  for (int64_t i = 0; i < length(); ++i) {
    if (i) s += ", ";
    s += ValueToString(data_, i);
  }
  return s + "]";
}

}  // namespace arrow
