/*
 * Writes JSON without spaces and with members in ascending key order, so equal values give equal
 * text. All writers share AppendString for escaping. The ToCompactJson overloads also check that
 * strings are valid UTF-8 and return nullopt on failure, whereas Quote and StringMapToJson make no
 * such check.
 */
#include "tazu_rpc/canonical_json.h"

#include <nlohmann/json.hpp>

#include "arrow/validate.h"

namespace tazu_rpc::json {

// Escapes only what JSON requires and copies other bytes unchanged, so non-ASCII text stays as it
// is and "/" is not escaped. The caller must supply valid UTF-8 if the output is to be valid JSON.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

std::string StringMapToJson(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendString(out, value);
  }
  out += '}';
  return out;
}

namespace {

// Checks before writing, so a refused string adds nothing to out.
bool AppendUtf8String(std::string& out, std::string_view text) {
  if (!arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    return false;
  }
  AppendString(out, text);
  return true;
}

// Sorted members: nlohmann's default object is a std::map, so its order is
// already ascending byte order.
bool AppendCompact(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        // A false return leaves the partly written object in out. That is harmless because
        // ToCompactJson discards its buffer on failure.
        if (!AppendUtf8String(out, key)) return false;
        out += ':';
        if (!AppendCompact(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ',';
        first = false;
        if (!AppendCompact(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::string:
      return AppendUtf8String(out, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Scalars contain no strings or nested values, so the library's own output is already compact.
    // It writes a non-finite float as null.
    case nlohmann::json::value_t::number_float: out += value.dump(); return true;
    case nlohmann::json::value_t::binary:
    // Neither kind has a JSON text form, so one such value anywhere fails the whole conversion.
    case nlohmann::json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> ToCompactJson(const nlohmann::json& value) {
  std::string out;
  if (!AppendCompact(out, value)) return std::nullopt;
  return out;
}

// Gives the same text as the other overload would for an object with these members, without first
// building that object.
std::optional<std::string> ToCompactJson(const std::map<std::string, nlohmann::json>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out += ',';
    first = false;
    if (!AppendUtf8String(out, key)) return std::nullopt;
    out += ':';
    if (!AppendCompact(out, member)) return std::nullopt;
  }
  out += '}';
  return out;
}

}  // namespace tazu_rpc::json
