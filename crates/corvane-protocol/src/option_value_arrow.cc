// Arrow form of WireOptionValue and NamedOption.
#include "arrow/builder.h"
#include "arrow/field.h"
#include "corvane_protocol/option_value.h"
#include "record_support.h"

namespace corvane_protocol::responses {

// The struct type is built on the first call and then shared. Its field order is a contract with
// BuildWireOptionValues and with build_singleton, which pass children by position; read looks them
// up by name and does not depend on the order.
arrow::DataTypePtr WireOptionValueType() {
  static const arrow::DataTypePtr type = arrow::struct_({
      arrow::field("kind", arrow::utf8(), false),
      arrow::field("string_value", arrow::utf8(), true),
      arrow::field("bytes_value", arrow::binary(), true),
      arrow::field("int_value", arrow::int64(), true),
      arrow::field("double_value", arrow::float64(), true),
  });
  return type;
}

// Turns the records into columns, one builder per field. Every value adds one slot to every
// builder, which keeps the children equally long. For an int 7 followed by a string "a", the
// strings column is [null, "a"] and the ints column is [7, null]. Validate is not called, so a
// mismatched kind is written as it stands.
tazu_rpc::Result<arrow::ArrayPtr> BuildWireOptionValues(const std::vector<WireOptionValue>& values) {
  arrow::StringBuilder kinds;
  arrow::StringBuilder strings;
  arrow::BinaryBuilder bytes;
  arrow::Int64Builder ints;
  arrow::Float64Builder doubles;
  for (const WireOptionValue& v : values) {
    TAZU_RETURN_NOT_OK(kinds.Append(std::string_view(v.kind)));
    // An absent field still appends a null; skipping it would shift later values onto the wrong
    // rows.
    TAZU_RETURN_NOT_OK(v.string_value ? strings.Append(std::string_view(*v.string_value))
                                      : strings.AppendNull());
    TAZU_RETURN_NOT_OK(v.bytes_value ? bytes.Append(std::span<const uint8_t>(*v.bytes_value))
                                     : bytes.AppendNull());
    TAZU_RETURN_NOT_OK(v.int_value ? ints.Append(*v.int_value) : ints.AppendNull());
    TAZU_RETURN_NOT_OK(v.double_value ? doubles.Append(*v.double_value) : doubles.AppendNull());
  }
  std::vector<arrow::ArrayDataPtr> children;
  // Finishes the builders in the field order of WireOptionValueType, since the children are
  // matched to fields by position.
  for (arrow::ArrayBuilder* b :
       std::initializer_list<arrow::ArrayBuilder*>{&kinds, &strings, &bytes, &ints, &doubles}) {
    TAZU_ASSIGN_OR_RETURN(arrow::ArrayDataPtr data, b->FinishData());
    children.push_back(std::move(data));
  }
  // The null buffer entry means there is no validity bitmap: every struct row is valid, and nulls
  // occur only inside the children.
  return arrow::MakeArray(arrow::ArrayData::Make(
      WireOptionValueType(), static_cast<int64_t>(values.size()), {nullptr}, 0, 0, std::move(children)));
}

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

arrow::DataTypePtr NamedOptionType() {
  static const arrow::DataTypePtr type = arrow::struct_({
      arrow::field("key", arrow::utf8(), false),
      arrow::field("value", responses::WireOptionValueType(), false),
  });
  return type;
}

arrow::DataTypePtr NamedOptionListType() {
  static const arrow::DataTypePtr type = arrow::list(NamedOptionType());
  return type;
}

// Builds one struct row per option. The nested values are gathered first so that
// BuildWireOptionValues can lay them out as columns in one pass; both children end up with
// options.size() rows.
tazu_rpc::Result<arrow::ArrayPtr> BuildNamedOptions(const std::vector<NamedOption>& options) {
  arrow::StringBuilder keys;
  std::vector<responses::WireOptionValue> values;
  values.reserve(options.size());
  for (const NamedOption& option : options) {
    TAZU_RETURN_NOT_OK(keys.Append(std::string_view(option.key)));
    // The options are const here, so each value is copied, including its string or bytes.
    values.push_back(option.value);
  }
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayDataPtr key_data, keys.FinishData());
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr value_array, responses::BuildWireOptionValues(values));
  return arrow::MakeArray(arrow::ArrayData::Make(NamedOptionType(), static_cast<int64_t>(options.size()),
                                                 {nullptr}, 0, 0, {key_data, value_array->data()}));
}

// Wraps all options as the single row of a list array, described by two offsets. Three options
// give offsets 0 and 3; no options give 0 and 0, which is an empty list and not a null one.
tazu_rpc::Result<arrow::ArrayPtr> BuildNamedOptionList(const std::vector<NamedOption>& options) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr items, BuildNamedOptions(options));
  arrow::MutableBuffer offsets;
  TAZU_RETURN_NOT_OK(offsets.AppendValue(int32_t{0}));
  // List offsets are 32-bit, so a larger count must be refused before the cast below, which could
  // not represent it.
  if (options.size() > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(tazu_rpc::RpcError::New("ArrowError", "too many options for a list"));
  }
  TAZU_RETURN_NOT_OK(offsets.AppendValue(static_cast<int32_t>(options.size())));
  TAZU_ASSIGN_OR_RETURN(arrow::BufferPtr offset_buffer, offsets.Finish());
  // Buffer 0 is the absent validity bitmap and buffer 1 holds the offsets; the option structs are
  // the only child.
  return arrow::MakeArray(arrow::ArrayData::Make(
      NamedOptionListType(), 1, {nullptr, std::move(offset_buffer)}, 0, 0, {items->data()}));
}

}  // namespace corvane_protocol::requests

namespace tazu_rpc::arrow_type {

using corvane_protocol::requests::NamedOption;
using corvane_protocol::responses::WireOptionValue;
namespace detail = corvane_protocol::detail;

arrow::DataTypePtr TazuArrow<WireOptionValue>::arrow_data_type() {
  static const arrow::DataTypePtr type = corvane_protocol::responses::WireOptionValueType();
  return type;
}

// One-row counterpart of BuildWireOptionValues that takes the record by value and so can move its
// text and bytes. An absent field becomes a one-row null array of the field's type, so all five
// children have length 1.
Result<arrow::ArrayPtr> TazuArrow<WireOptionValue>::build_singleton(WireOptionValue value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr kind,
                        TazuArrow<std::string>::build_singleton(std::move(value.kind)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr string_value,
                        detail::BuildOptional(std::move(value.string_value)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr bytes_value,
                        detail::BuildOptional(std::move(value.bytes_value)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr int_value, detail::BuildOptional(value.int_value));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr double_value, detail::BuildOptional(value.double_value));
  return detail::AssembleStruct(arrow_data_type(),
                                {kind, string_value, bytes_value, int_value, double_value});
}

// Rebuilds the record field by field, with null cells becoming absent optionals. It checks only
// the Arrow shape: a row whose kind disagrees with its populated field is still returned, and
// Validate has to reject it later.
Result<WireOptionValue> TazuArrow<WireOptionValue>::read(const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "WireOptionValue";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  WireOptionValue value;
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr kind, detail::Child(s, kRecord, "kind"));
  TAZU_ASSIGN_OR_RETURN(value.kind, TazuArrow<std::string>::read(*kind, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr strings, detail::Child(s, kRecord, "string_value"));
  TAZU_ASSIGN_OR_RETURN(value.string_value, detail::ReadOptional<std::string>(*strings, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr bytes, detail::Child(s, kRecord, "bytes_value"));
  TAZU_ASSIGN_OR_RETURN(value.bytes_value, detail::ReadOptional<Bytes>(*bytes, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr ints, detail::Child(s, kRecord, "int_value"));
  TAZU_ASSIGN_OR_RETURN(value.int_value, detail::ReadOptional<int64_t>(*ints, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr doubles, detail::Child(s, kRecord, "double_value"));
  TAZU_ASSIGN_OR_RETURN(value.double_value, detail::ReadOptional<double>(*doubles, row));
  return value;
}

arrow::DataTypePtr TazuArrow<NamedOption>::arrow_data_type() {
  static const arrow::DataTypePtr type = corvane_protocol::requests::NamedOptionType();
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<NamedOption>::build_singleton(NamedOption value) {
  // The braces make a one-element vector, so the single option follows the same path as a whole
  // list.
  return corvane_protocol::requests::BuildNamedOptions({std::move(value)});
}

// Reads one option; the nested struct is handed to the WireOptionValue reader with the same row
// number, because Child slices the column to the parent's rows. Neither the key nor the value is
// validated here.
Result<NamedOption> TazuArrow<NamedOption>::read(const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "NamedOption";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  NamedOption option;
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr key, detail::Child(s, kRecord, "key"));
  TAZU_ASSIGN_OR_RETURN(option.key, TazuArrow<std::string>::read(*key, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr value, detail::Child(s, kRecord, "value"));
  TAZU_ASSIGN_OR_RETURN(option.value, TazuArrow<WireOptionValue>::read(*value, row));
  return option;
}

}  // namespace tazu_rpc::arrow_type
