#include "corvane_protocol/option_value.h"

#include <unordered_set>

#include "corvane_protocol/base64.h"
#include "corvane_protocol/text_checks.h"

namespace corvane_protocol::responses {
namespace {

constexpr std::string_view kMismatch = "option kind and populated value fields do not match";

}  // namespace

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
  if (!named_present || present != 1) return Fail(ProtocolError::InvalidWireData(kMismatch));
  return {};
}

Result<AdbcOptionValue> WireOptionValue::IntoAdbc() && {
  CORVANE_RETURN_NOT_OK(Validate());
  if (string_value) return AdbcOptionValue(std::move(*string_value));
  if (bytes_value) return AdbcOptionValue(std::move(*bytes_value));
  if (int_value) return AdbcOptionValue(*int_value);
  return AdbcOptionValue(*double_value);
}

}  // namespace corvane_protocol::responses

namespace corvane_protocol::requests {

Result<void> ValidateOptionList(const std::vector<NamedOption>& options) {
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

Result<AdbcOptionValue> JsonOptionValue::IntoAdbc() && {
  switch (kind_) {
    case Kind::kString: return AdbcOptionValue(std::get<std::string>(std::move(payload_)));
    case Kind::kBytes: {
      auto decoded = base64::Decode(std::get<std::string>(payload_));
      if (!decoded) return Fail(ProtocolError::OptionsJson(decoded.error().Message()));
      return AdbcOptionValue(std::move(*decoded));
    }
    case Kind::kInt: return AdbcOptionValue(std::get<int64_t>(payload_));
    case Kind::kDouble: return AdbcOptionValue(std::get<double>(payload_));
  }
  return Fail(ProtocolError::InvalidWireData("unknown option kind"));
}

}  // namespace corvane_protocol
