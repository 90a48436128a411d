// Shared helpers of the records' Arrow conversions: finding struct children by
// name, optional and list cells, and assembling a one-row struct array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "arrow/array_data.h"
#include "arrow/builder.h"
#include "arrow/field.h"
#include "arrow/type.h"
#include "tazu_rpc/arrow_type.h"
#include "tazu_rpc/errors.h"

namespace corvane_protocol::detail {

using tazu_rpc::RpcError;

inline std::unexpected<RpcError> TypeError(std::string message) {
  return std::unexpected(RpcError::WithMessage("TypeError", std::move(message)));
}

// "expected Struct array for {record}" unless `array` is a struct array.
inline tazu_rpc::Result<arrow::StructArray> AsStruct(const arrow::Array& array, std::string_view record) {
  if (!arrow::StructArray::Is(array)) {
    return TypeError("expected Struct array for " + std::string(record));
  }
  return arrow::StructArray(array);
}

// The first child named `field` (sliced to the struct's rows), or
// "{record} missing field {field}".
inline tazu_rpc::Result<arrow::ArrayPtr> Child(const arrow::StructArray& array,
                                               std::string_view record, std::string_view field) {
  arrow::ArrayPtr child = array.GetFieldByName(field);
  if (!child) return TypeError(std::string(record) + " missing field " + std::string(field));
  return child;
}

// Absent when the row is null, else the value read with TazuArrow<T>.
template <typename T>
tazu_rpc::Result<std::optional<T>> ReadOptional(const arrow::Array& child, uint64_t row) {
  if (row < static_cast<uint64_t>(child.length()) && child.IsNull(static_cast<int64_t>(row))) {
    return std::optional<T>();
  }
  TAZU_ASSIGN_OR_RETURN(T value, tazu_rpc::TazuArrow<T>::read(child, row));
  return std::optional<T>(std::move(value));
}

// The elements of row `row` of a List (32-bit offsets) array, each read with
// TazuArrow<T> without a null test; "expected List array" for any other array.
template <typename T>
tazu_rpc::Result<std::vector<T>> ReadList(const arrow::Array& array, uint64_t row) {
  if (!arrow::ListArray::Is(array)) return TypeError("expected List array");
  const arrow::ArrayData& d = *array.data();
  const int64_t slot = d.offset + static_cast<int64_t>(row);
  if (row >= static_cast<uint64_t>(d.length) || d.children.size() != 1 || !d.children[0] ||
      d.buffers.size() < 2 || !d.buffers[1] || d.buffers[1]->size() < (slot + 2) * 4) {
    return std::unexpected(tazu_rpc::arrow_type::ContractViolation());
  }
  arrow::ListArray list(array.data());
  const int64_t begin = list.value_offset(static_cast<int64_t>(row));
  const int64_t end = list.value_offset(static_cast<int64_t>(row) + 1);
  if (begin < 0 || end < begin || end > d.children[0]->length) {
    return std::unexpected(tazu_rpc::arrow_type::ContractViolation());
  }
  std::vector<T> out;
  if (end == begin) return out;
  const arrow::ArrayPtr items = list.value_slice(static_cast<int64_t>(row));
  out.reserve(static_cast<size_t>(end - begin));
  for (int64_t k = 0; k < end - begin; ++k) {
    TAZU_ASSIGN_OR_RETURN(T item, tazu_rpc::TazuArrow<T>::read(*items, static_cast<uint64_t>(k)));
    out.push_back(std::move(item));
  }
  return out;
}

// A one-row array of `type`: a value built with TazuArrow<T>, or one null.
template <typename T>
tazu_rpc::Result<arrow::ArrayPtr> BuildOptional(std::optional<T> value) {
  if (!value) {
    TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr nulls,
                          arrow::MakeArrayOfNull(tazu_rpc::TazuArrow<T>::arrow_data_type(), 1));
    return nulls;
  }
  return tazu_rpc::TazuArrow<T>::build_singleton(std::move(*value));
}

// A one-row struct array of `struct_type` whose children are `columns`, one
// per field, each of one row. No validity bitmap: the row is valid.
inline tazu_rpc::Result<arrow::ArrayPtr> AssembleStruct(const arrow::DataTypePtr& struct_type,
                                                        std::vector<arrow::ArrayPtr> columns) {
  std::vector<arrow::ArrayDataPtr> children;
  children.reserve(columns.size());
  for (const arrow::ArrayPtr& column : columns) children.push_back(column->data());
  return arrow::MakeArray(arrow::ArrayData::Make(struct_type, 1, {nullptr}, 0, 0, std::move(children)));
}

// Copies one value into the builder of its type, used to fill list values.
inline arrow::Result<void> AppendValue(arrow::ArrayBuilder& builder, int64_t value) {
  return static_cast<arrow::Int64Builder&>(builder).Append(value);
}
inline arrow::Result<void> AppendValue(arrow::ArrayBuilder& builder, const std::string& value) {
  return static_cast<arrow::StringBuilder&>(builder).Append(std::string_view(value));
}
inline arrow::Result<void> AppendValue(arrow::ArrayBuilder& builder, const tazu_rpc::Bytes& value) {
  return static_cast<arrow::BinaryBuilder&>(builder).Append(
      std::span<const uint8_t>(value.data(), value.size()));
}

// A one-row List array of `list_type` (whose item type T's builder is
// `Builder`) holding all of `values`.
template <typename Builder, typename T>
tazu_rpc::Result<arrow::ArrayPtr> BuildList(const arrow::DataTypePtr& list_type,
                                            const std::vector<T>& values) {
  arrow::ListBuilder builder(list_type, std::make_unique<Builder>());
  TAZU_RETURN_NOT_OK(builder.Append());
  for (const T& value : values) TAZU_RETURN_NOT_OK(AppendValue(*builder.value_builder(), value));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr array, builder.Finish());
  return array;
}

}  // namespace corvane_protocol::detail
