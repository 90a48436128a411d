/*
 * Converts option values between three forms: the wire record with one optional field per type,
 * the AdbcOptionValue variant, and the JSON form that pairs a kind with a payload. On the wire
 * path Validate guards the conversion, and the list functions apply it to each option while also
 * rejecting repeated keys. The JSON path switches on its stored kind instead and decodes base64
 * for bytes. The IntoAdbc methods consume their object, so it must not be read afterwards.
 */
#include "corvane_protocol/option_value.h"

#include <unordered_set>

#include "corvane_protocol/base64.h"
#include "corvane_protocol/text_checks.h"

namespace corvane_protocol {
namespace {

// The value is made in the result's own storage: no variant is moved, so
// no copy of an alternative that was never the held one is made.
template <typename T, typename... Args>
Result<AdbcOptionValue> MakeOption(Args&&... args) {
  return Result<AdbcOptionValue>(std::in_place, std::in_place_type<T>, std::forward<Args>(args)...);
}

}  // namespace
}  // namespace corvane_protocol

namespace corvane_protocol::responses {
namespace {

constexpr std::string_view kMismatch = "option kind and populated value fields do not match";

}  // namespace

// Sets kind and the matching field together and leaves the other fields empty, so the result
// satisfies Validate. The last branch takes whatever alternative the earlier tests leave; a new
// alternative in AdbcOptionValue needs its own branch above it.
WireOptionValue WireOptionValue::FromAdbc(const AdbcOptionValue& value) {
  WireOptionValue wire;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          wire.kind = "string";
          wire.string_value = v;
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          wire.kind = "bytes";
          wire.bytes_value = v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          wire.kind = "int";
          wire.int_value = v;
        } else {
          wire.kind = "double";
          wire.double_value = v;
        }
      },
      value);
  return wire;
}

Result<void> WireOptionValue::Validate() const {
  const int present = int{string_value.has_value()} + int{bytes_value.has_value()} +
                      int{int_value.has_value()} + int{double_value.has_value()};
  const bool named_present = (kind == "string" && string_value) || (kind == "bytes" && bytes_value) ||
                             (kind == "int" && int_value) || (kind == "double" && double_value);
  // Both tests are needed. Kind "int" with int_value and double_value set names a populated field
  // but counts 2, while kind "int" with only string_value set counts 1 but names an empty field.
  if (!named_present || present != 1) return Fail(ProtocolError::InvalidWireData(kMismatch));
  return {};
}

// Validate has proved that exactly one field is set, so the order of the tests below does not
// matter and the last line can dereference double_value without testing it.
Result<AdbcOptionValue> WireOptionValue::IntoAdbc() && {
  CORVANE_RETURN_NOT_OK(Validate());
  if (string_value) return MakeOption<std::string>(std::move(*string_value));
  if (bytes_value) return MakeOption<std::vector<uint8_t>>(std::move(*bytes_value));
  if (int_value) return MakeOption<int64_t>(*int_value);
  return MakeOption<double>(*double_value);
}

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

Result<void> ValidateOptionList(const std::vector<NamedOption>& options) {
  // Holds views into the option keys instead of copies, so the list must stay unchanged while this
  // set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(options.size());
  for (const NamedOption& option : options) {
    CORVANE_RETURN_NOT_OK(ValidateHandle(option.key));
    if (!seen.insert(option.key).second) {
      return Fail(ProtocolError::InvalidWireData("duplicate initial option key"));
    }
    CORVANE_RETURN_NOT_OK(option.value.Validate());
  }
  return {};
}

Result<std::vector<std::pair<std::string, AdbcOptionValue>>> NamedOptionsIntoAdbc(
    std::vector<NamedOption> options) {
  // The whole list is checked before the loop moves anything, so a duplicate key at the end fails
  // before any option is converted.
  CORVANE_RETURN_NOT_OK(ValidateOptionList(options));
  std::vector<std::pair<std::string, AdbcOptionValue>> out;
  out.reserve(options.size());
  for (NamedOption& option : options) {
    CORVANE_ASSIGN_OR_RETURN(AdbcOptionValue value, std::move(option.value).IntoAdbc());
    out.emplace_back(std::move(option.key), std::move(value));
  }
  return out;
}

}  // namespace corvane_protocol::requests

namespace corvane_protocol {

std::string_view JsonOptionValue::kind_word() const {
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "double";
  }
  return {};
}

// String and bytes payloads are both held as std::string, so kind_ alone tells plain text from
// base64. Kind and payload must agree, because std::get throws on the wrong alternative.
Result<AdbcOptionValue> JsonOptionValue::IntoAdbc() && {
  switch (kind_) {
    case Kind::kString: return MakeOption<std::string>(std::get<std::string>(std::move(payload_)));
    case Kind::kBytes: {
      auto decoded = base64::Decode(std::get<std::string>(payload_));
      // Bad base64 is reported as an options JSON error, since the text came from that form, and
      // carries the decoder's message.
      if (!decoded) return Fail(ProtocolError::OptionsJson(decoded.error().Message()));
      return MakeOption<std::vector<uint8_t>>(std::move(*decoded));
    }
    case Kind::kInt: return MakeOption<int64_t>(std::get<int64_t>(payload_));
    case Kind::kDouble: return MakeOption<double>(std::get<double>(payload_));
  }
  return Fail(ProtocolError::InvalidWireData("unknown option kind"));
}

}  // namespace corvane_protocol
