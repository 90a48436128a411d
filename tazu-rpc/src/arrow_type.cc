/*
 * Converts between single C++ values and Arrow arrays. Building appends one value to a builder and
 * finishes it as a one-row array; reading takes one row back out. A read first matches the array's
 * type, failing with a TypeError, and then checks the row, buffers and offsets, failing with
 * ContractViolation, before it touches the element's bytes. Text reads also follow dictionary
 * keys, and list reads hand their items to the text reader.
 */
#include "tazu_rpc/arrow_type.h"

#include <limits>

#include "arrow/builder.h"
#include "arrow/field.h"

namespace tazu_rpc::arrow_type {

namespace {

RpcError Expected(const char* what) {
  return RpcError::New("TypeError", std::string("expected ") + what + " array");
}

// Defensive bounds: the slot exists and the buffer holds `width` bytes at it.
bool HasSlot(const arrow::ArrayData& d, uint64_t row) {
  // The sign check on length must come before the cast, which would turn a negative length into a
  // huge count that lets nearly any row through.
  return d.length >= 0 && d.offset >= 0 && row < static_cast<uint64_t>(d.length);
}
bool BufferHolds(const arrow::ArrayData& d, size_t index, int64_t end_byte) {
  // `end_byte` is exclusive, so an end equal to the buffer's size still fits. An absent or null
  // buffer holds nothing, not even zero bytes.
  return index < d.buffers.size() && d.buffers[index] && end_byte <= d.buffers[index]->size();
}

template <typename View>
Result<typename View::value_type> ReadFixed(const arrow::Array& array, uint64_t row) {
  using T = typename View::value_type;
  const arrow::ArrayData& d = *array.data();
  // The slot must lie wholly inside the values buffer, counted from the array's offset: with
  // offset 2, row 3 and an 8-byte type, (2 + 3 + 1) * 8 = 48 bytes are needed.
  if (!HasSlot(d, row) ||
      !BufferHolds(d, 1, (d.offset + static_cast<int64_t>(row) + 1) * static_cast<int64_t>(sizeof(T)))) {
    return std::unexpected(ContractViolation());
  }
  return View(array).Value(static_cast<int64_t>(row));
}

// The byte range of element `row` of a Binary/Utf8 array, bounds-checked.
Result<std::string_view> ReadBinaryView(const arrow::Array& array, uint64_t row) {
  const arrow::ArrayData& d = *array.data();
  if (!HasSlot(d, row)) return std::unexpected(ContractViolation());
  const int64_t slot = d.offset + static_cast<int64_t>(row);
  // An element lies between two neighbouring 4-byte offsets, so both must be present: slot 5 reads
  // offsets 5 and 6, which takes (5 + 2) * 4 = 28 bytes.
  if (!BufferHolds(d, 1, (slot + 2) * 4)) return std::unexpected(ContractViolation());
  arrow::BinaryArray view(array.data());
  const int64_t begin = view.value_offset(static_cast<int64_t>(row));
  const int64_t end = view.value_offset(static_cast<int64_t>(row) + 1);
  if (begin < 0 || end < begin) return std::unexpected(ContractViolation());
  // An empty element returns before the data buffer is looked at, so an array of empty values
  // reads well even without one.
  if (end == begin) return std::string_view();
  if (!BufferHolds(d, 2, end)) return std::unexpected(ContractViolation());
  // The view points into the array's own buffer and is valid only as long as that lives; the
  // callers copy it into an owned value before they return.
  return std::string_view(reinterpret_cast<const char*>(d.buffers[2]->data()) + begin,
                          static_cast<size_t>(end - begin));
}

template <typename Builder, typename V>
Result<arrow::ArrayPtr> Singleton(V value) {
  // A failure to append or to finish returns early with the builder's error, so no partly built
  // array gets out.
  Builder builder;
  TAZU_RETURN_NOT_OK(builder.Append(value));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr array, builder.Finish());
  return array;
}

}  // namespace

// The shared answer for a row out of range, or for buffers, offsets or dictionary keys that don't
// fit together. A wrong array type gets a TypeError instead.
RpcError ContractViolation() { return RpcError::New("RuntimeError", "handler panicked"); }

// --- double ---

arrow::DataTypePtr TazuArrow<double>::arrow_data_type() { return arrow::float64(); }

Result<arrow::ArrayPtr> TazuArrow<double>::build_singleton(double value) {
  return Singleton<arrow::Float64Builder>(value);
}

Result<double> TazuArrow<double>::read(const arrow::Array& array, uint64_t row) {
  if (arrow::Float64Array::Is(array)) return ReadFixed<arrow::Float64Array>(array, row);
  // Float32 is accepted too, since widening it to double loses nothing.
  if (arrow::Float32Array::Is(array)) {
    TAZU_ASSIGN_OR_RETURN(float v, ReadFixed<arrow::Float32Array>(array, row));
    return static_cast<double>(v);
  }
  return std::unexpected(RpcError::New("TypeError", "expected Float64/Float32 array"));
}

// --- bool ---

arrow::DataTypePtr TazuArrow<bool>::arrow_data_type() { return arrow::boolean(); }

Result<arrow::ArrayPtr> TazuArrow<bool>::build_singleton(bool value) {
  return Singleton<arrow::BooleanBuilder>(value);
}

Result<bool> TazuArrow<bool>::read(const arrow::Array& array, uint64_t row) {
  if (!arrow::BooleanArray::Is(array)) return std::unexpected(Expected("Boolean"));
  const arrow::ArrayData& d = *array.data();
  // Booleans are packed eight to a byte, so the size needed is counted in bits: bit 7 needs 7 / 8
  // + 1 = 1 byte, bit 8 needs 2.
  if (!HasSlot(d, row) || !BufferHolds(d, 1, (d.offset + static_cast<int64_t>(row)) / 8 + 1)) {
    return std::unexpected(ContractViolation());
  }
  return arrow::BooleanArray(array).Value(static_cast<int64_t>(row));
}

// --- int64_t ---

arrow::DataTypePtr TazuArrow<int64_t>::arrow_data_type() { return arrow::int64(); }

Result<arrow::ArrayPtr> TazuArrow<int64_t>::build_singleton(int64_t value) {
  return Singleton<arrow::Int64Builder>(value);
}

Result<int64_t> TazuArrow<int64_t>::read(const arrow::Array& array, uint64_t row) {
  if (arrow::Int64Array::Is(array)) return ReadFixed<arrow::Int64Array>(array, row);
  // The narrower Int32 is widened without loss; other integer widths are refused, not converted.
  if (arrow::Int32Array::Is(array)) {
    TAZU_ASSIGN_OR_RETURN(int32_t v, ReadFixed<arrow::Int32Array>(array, row));
    return static_cast<int64_t>(v);
  }
  return std::unexpected(RpcError::New("TypeError", "expected Int64/Int32 array"));
}

// --- Bytes ---

arrow::DataTypePtr TazuArrow<Bytes>::arrow_data_type() { return arrow::binary(); }

Result<arrow::ArrayPtr> TazuArrow<Bytes>::build_singleton(Bytes value) {
  return Singleton<arrow::BinaryBuilder>(std::span<const uint8_t>(value.data(), value.size()));
}

Result<Bytes> TazuArrow<Bytes>::read(const arrow::Array& array, uint64_t row) {
  if (!arrow::BinaryArray::Is(array)) return std::unexpected(Expected("Binary"));
  TAZU_ASSIGN_OR_RETURN(std::string_view bytes, ReadBinaryView(array, row));
  return Bytes(bytes.begin(), bytes.end());
}

// --- text ---

arrow::DataTypePtr TazuArrow<std::string>::arrow_data_type() { return arrow::utf8(); }

Result<arrow::ArrayPtr> TazuArrow<std::string>::build_singleton(std::string value) {
  return Singleton<arrow::StringBuilder>(std::string_view(value));
}

namespace {

// Reads the row's key from the array's own buffer, then the text at that key in the dictionary.
// Both lookups are bounds-checked, and the dictionary must hold plain Utf8 values.
template <typename KeyView>
Result<std::string> ReadDictionaryText(const arrow::Array& array, uint64_t row) {
  const arrow::ArrayData& d = *array.data();
  TAZU_ASSIGN_OR_RETURN(auto key, ReadFixed<KeyView>(array, row));
  if (!d.dictionary || d.dictionary->type->id() != arrow::TypeId::kUtf8) {
    return std::unexpected(Expected("Utf8 (dict values)"));
  }
  // The key comes from the data. A negative one must be stopped here, before the cast to unsigned
  // below; with 3 dictionary values, keys 0 to 2 pass.
  if (key < 0 || static_cast<int64_t>(key) >= d.dictionary->length) {
    return std::unexpected(ContractViolation());
  }
  arrow::Array values(d.dictionary);
  TAZU_ASSIGN_OR_RETURN(std::string_view text, ReadBinaryView(values, static_cast<uint64_t>(key)));
  return std::string(text);
}

}  // namespace

Result<std::string> TazuArrow<std::string>::read(const arrow::Array& array, uint64_t row) {
  if (arrow::StringArray::Is(array)) {
    TAZU_ASSIGN_OR_RETURN(std::string_view text, ReadBinaryView(array, row));
    return std::string(text);
  }
  if (arrow::DictionaryArray::Is(array, arrow::TypeId::kInt16)) {
    return ReadDictionaryText<arrow::Int16Array>(array, row);
  }
  if (arrow::DictionaryArray::Is(array, arrow::TypeId::kInt32)) {
    return ReadDictionaryText<arrow::Int32Array>(array, row);
  }
  return std::unexpected(
      RpcError::New("TypeError", "expected Utf8 (or DictionaryArray<Int16|Int32, Utf8>) array"));
}

// --- list of texts ---

arrow::DataTypePtr TazuArrow<std::vector<std::string>>::arrow_data_type() {
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const arrow::DataTypePtr type = arrow::list(arrow::field("item", arrow::utf8(), true));
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<std::vector<std::string>>::build_singleton(std::vector<std::string> value) {
  arrow::ListBuilder builder(arrow_data_type(), std::make_unique<arrow::StringBuilder>());
  // Opens the single list row before its items are added. An empty vector thus still gives one
  // row, holding an empty list, and not an array of no rows.
  TAZU_RETURN_NOT_OK(builder.Append());
  auto* items = builder.value_builder_as<arrow::StringBuilder>();
  for (const std::string& text : value) TAZU_RETURN_NOT_OK(items->Append(std::string_view(text)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr array, builder.Finish());
  return array;
}

Result<std::vector<std::string>> TazuArrow<std::vector<std::string>>::read(const arrow::Array& array,
                                                                           uint64_t row) {
  if (!arrow::ListArray::Is(array)) return std::unexpected(Expected("List"));
  const arrow::ArrayData& d = *array.data();
  if (!HasSlot(d, row) || d.children.size() != 1 || !d.children[0] ||
      !BufferHolds(d, 1, (d.offset + static_cast<int64_t>(row) + 2) * 4)) {
    return std::unexpected(ContractViolation());
  }
  arrow::ListArray list(array.data());
  const int64_t begin = list.value_offset(static_cast<int64_t>(row));
  const int64_t end = list.value_offset(static_cast<int64_t>(row) + 1);
  // The offsets are checked against the child's length before slicing; the items are then read
  // from the slice and checked again one by one.
  if (begin < 0 || end < begin || end > d.children[0]->length) {
    return std::unexpected(ContractViolation());
  }
  std::vector<std::string> out;
  if (end == begin) return out;
  arrow::ArrayPtr items = list.value_slice(static_cast<int64_t>(row));
  out.reserve(static_cast<size_t>(end - begin));
  // Rows count from 0 within the slice, not from `begin`. Using the text reader means
  // dictionary-encoded items are accepted as well, and the first item that fails fails the whole
  // list.
  for (int64_t k = 0; k < end - begin; ++k) {
    TAZU_ASSIGN_OR_RETURN(std::string text,
                          TazuArrow<std::string>::read(*items, static_cast<uint64_t>(k)));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tazu_rpc::arrow_type
