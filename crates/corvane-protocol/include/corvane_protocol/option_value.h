// Option values: the four value types of ADBC options and the two forms in
// which the gateway carries them.
//
//   AdbcOptionValue   what the backend hands to the ADBC setters (string,
//                     bytes, int or double).
//   WireOptionValue   the wire form inside request and response records: a
//                     struct {kind, string_value, bytes_value, int_value,
//                     double_value} whose `kind` names its one present member.
//   NamedOption       a key with a WireOptionValue (open-connection lists).
//   JsonOptionValue   the configuration form; "bytes" holds base64 text that
//                     is decoded only when the option is applied.
//   WireOption        a key with a JsonOptionValue (a target's option lists).
//
// Everything here is pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adbc/option_value.h"
#include "arrow/array.h"
#include "arrow/type.h"
#include "corvane_protocol/protocol_error.h"
#include "tazu_rpc/arrow_type.h"

namespace corvane_protocol {

// Exactly one of string, bytes, int or double: the value the ADBC option
// setters take.
using AdbcOptionValue = adbc::OptionValue;

}  // namespace corvane_protocol

namespace corvane_protocol::responses {

// Valid when `kind` is exactly one of "string", "bytes", "int", "double", the
// member it names is present and the other three are absent. Reading from
// Arrow does not check this; Validate() does.
struct WireOptionValue {
  std::string kind;
  std::optional<std::string> string_value;
  std::optional<std::vector<uint8_t>> bytes_value;
  std::optional<int64_t> int_value;
  std::optional<double> double_value;

  // kind set after the value's type, the matching member filled.
  static WireOptionValue FromAdbc(const AdbcOptionValue& value);

  // kInvalidWireData "option kind and populated value fields do not match"
  // for every fault: unknown word, wrong member, none, several.
  Result<void> Validate() const;
  // The same check, then the named member as an ADBC value.
  Result<AdbcOptionValue> IntoAdbc() &&;

  bool operator==(const WireOptionValue&) const = default;
};

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

struct NamedOption {
  std::string key;
  responses::WireOptionValue value;

  bool operator==(const NamedOption&) const = default;
};

// The check of one option list, in list order, first failure wins: the key by
// ValidateHandle, then "duplicate initial option key" when an earlier option
// of the list has the same key (byte for byte), then the value's Validate().
Result<void> ValidateOptionList(const std::vector<NamedOption>& options);

// ValidateOptionList, then every value converted, in order. Nothing is
// converted when the check fails.
Result<std::vector<std::pair<std::string, AdbcOptionValue>>> NamedOptionsIntoAdbc(
    std::vector<NamedOption> options);

}  // namespace corvane_protocol::requests

namespace corvane_protocol {

class JsonOptionValue {
 public:
  enum class Kind { kString, kBytes, kInt, kDouble };

  static JsonOptionValue String(std::string text) { return {Kind::kString, std::move(text)}; }
  // `base64` is kept as written; it is decoded by IntoAdbc.
  static JsonOptionValue Bytes(std::string base64) { return {Kind::kBytes, std::move(base64)}; }
  static JsonOptionValue Int(int64_t value) { return {Kind::kInt, value}; }
  static JsonOptionValue Double(double value) { return {Kind::kDouble, value}; }

  Kind kind() const { return kind_; }
  // "string", "bytes", "int" or "double".
  std::string_view kind_word() const;
  // kString: the text; kBytes: the base64 text.
  const std::string& text() const { return std::get<std::string>(payload_); }
  int64_t int_value() const { return std::get<int64_t>(payload_); }
  double double_value() const { return std::get<double>(payload_); }

  // "string", "int" and "double" move into the ADBC value of their type;
  // "bytes" decodes its text as strict base64 (corvane_protocol/base64.h) and
  // fails with kOptionsJson carrying the decoder's message.
  Result<AdbcOptionValue> IntoAdbc() &&;

  bool operator==(const JsonOptionValue&) const = default;

 private:
  using Payload = std::variant<std::string, int64_t, double>;
  JsonOptionValue(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// A configured option: in the configuration file one table with the keys
// `key`, `type` (the kind word) and `value`.
struct WireOption {
  std::string key;
  JsonOptionValue value;

  bool operator==(const WireOption&) const = default;
};

}  // namespace corvane_protocol

namespace corvane_protocol::responses {

// The Arrow struct of WireOptionValue: kind Utf8 (not nullable), then
// string_value Utf8, bytes_value Binary, int_value Int64, double_value
// Float64 (all nullable); no metadata.
arrow::DataTypePtr WireOptionValueType();

// An array of `values.size()` rows of WireOptionValueType(); absent members
// are null cells. No validation: `kind` is written as it is.
tazu_rpc::Result<arrow::ArrayPtr> BuildWireOptionValues(const std::vector<WireOptionValue>& values);

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

// The Arrow struct of NamedOption: key Utf8, value WireOptionValueType(),
// both not nullable.
arrow::DataTypePtr NamedOptionType();
// List of NamedOptionType() with the usual nullable item field "item".
arrow::DataTypePtr NamedOptionListType();

// An array of `options.size()` rows of NamedOptionType().
tazu_rpc::Result<arrow::ArrayPtr> BuildNamedOptions(const std::vector<NamedOption>& options);
// A one-row List array of NamedOptionListType() holding all `options`.
tazu_rpc::Result<arrow::ArrayPtr> BuildNamedOptionList(const std::vector<NamedOption>& options);

}  // namespace corvane_protocol::requests

namespace tazu_rpc::arrow_type {

template <>
struct TazuArrow<corvane_protocol::responses::WireOptionValue> {
  static arrow::DataTypePtr arrow_data_type();
  static Result<arrow::ArrayPtr> build_singleton(corvane_protocol::responses::WireOptionValue value);
  // A struct array whose children are found by name (their order does not
  // matter): "expected Struct array for WireOptionValue", then "WireOptionValue
  // missing field {name}" in member order; null value cells are absent
  // members; a child reader's error is returned unchanged. The struct's own
  // null flag is not consulted and nothing is validated.
  static Result<corvane_protocol::responses::WireOptionValue> read(const arrow::Array& array,
                                                                   uint64_t row);
};

template <>
struct TazuArrow<corvane_protocol::requests::NamedOption> {
  static arrow::DataTypePtr arrow_data_type();
  static Result<arrow::ArrayPtr> build_singleton(corvane_protocol::requests::NamedOption value);
  // "expected Struct array for NamedOption", then "NamedOption missing field
  // key" / "... value"; no validation.
  static Result<corvane_protocol::requests::NamedOption> read(const arrow::Array& array, uint64_t row);
};

}  // namespace tazu_rpc::arrow_type
