/*
 * Converts an ADBC error into a WireAdbcError and writes that as JSON text. From() replaces the
 * numeric status with a word and base64-encodes the detail values; ToJson() then writes the
 * members in a fixed order, sending its strings through AppendJsonString for quoting and escaping.
 */
#include "corvane_protocol/wire_adbc_error.h"

#include "corvane_protocol/base64.h"
#include "utf8/utf8.h"

namespace corvane_protocol {
namespace {

// Indexed by status code, so the order matters: 0 is "ok" and 14 is "unauthorized". The assertion
// below catches a wrong count but not two swapped words.
constexpr std::string_view kStatusWords[] = {
    "ok",
    "unknown",
    "not_implemented",
    "not_found",
    "already_exists",
    "invalid_arguments",
    "invalid_state",
    "invalid_data",
    "integrity",
    "internal",
    "io",
    "cancelled",
    "timeout",
    "unauthenticated",
    "unauthorized",
};
static_assert(std::size(kStatusWords) == ADBC_STATUS_UNAUTHORIZED + 1);

}  // namespace

std::string_view AdbcStatusWord(AdbcStatusCode status) {
  // A code past the table, such as 15, falls through to "unknown".
  if (status < std::size(kStatusWords)) return kStatusWords[status];
  return "unknown";
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The helper returns how many input bytes it used, so the loop skips the whole sequence and
      // bypasses the ++i below.
      i += utf8::AppendRepairedSequence(out, text.substr(i));
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

WireAdbcError WireAdbcError::From(AdbcStatusCode status, std::string_view message,
                                  int32_t vendor_code, std::span<const char, 5> sqlstate,
                                  const std::vector<adbc::ErrorDetail>& details) {
  WireAdbcError wire;
  wire.status = std::string(AdbcStatusWord(status));
  wire.message = std::string(message);
  wire.vendor_code = vendor_code;
  // Kept as numbers, so ToJson() prints character codes: "42000" becomes [52,50,48,48,48].
  for (size_t i = 0; i < 5; ++i) wire.sqlstate[i] = static_cast<int8_t>(sqlstate[i]);
  wire.details.reserve(details.size());
  for (const adbc::ErrorDetail& detail : details) {
    wire.details.emplace_back(detail.key, base64::Encode(detail.value));
  }
  return wire;
}

std::string WireAdbcError::ToJson() const {
  std::string out;
  // Only a starting size; escaping and details can make the string grow further.
  out.reserve(64 + message.size());
  out += "{\"status\":";
  AppendJsonString(out, status);
  out += ",\"message\":";
  AppendJsonString(out, message);
  out += ",\"vendor_code\":";
  out += std::to_string(vendor_code);
  out += ",\"sqlstate\":[";
  for (size_t i = 0; i < sqlstate.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(sqlstate[i]);
  }
  out += "],\"details\":[";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendJsonString(out, details[i].first);
    out += ',';
    AppendJsonString(out, details[i].second);
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace corvane_protocol
