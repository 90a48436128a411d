#include "corvane_protocol/wire_adbc_error.h"

#include "corvane_protocol/base64.h"

namespace corvane_protocol {
namespace {

constexpr std::string_view kStatusWords[] = {
    "ok",           "unknown",       "not_implemented", "not_found",       "already_exists",
    "invalid_arguments", "invalid_state", "invalid_data", "integrity",     "internal",
    "io",           "cancelled",     "timeout",         "unauthenticated", "unauthorized",
};
static_assert(std::size(kStatusWords) == ADBC_STATUS_UNAUTHORIZED + 1);

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one. On 0, `*invalid` is the length of the maximal prefix of
// a well-formed sequence (at least 1), which is replaced by one U+FFFD.
size_t Utf8SequenceLength(std::string_view text, size_t i, size_t* invalid) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = b(i);
  *invalid = 1;
  size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char c = b(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    *invalid = k + 1;
  }
  return need;
}

}  // namespace

std::string_view AdbcStatusWord(AdbcStatusCode status) {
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
      size_t invalid = 0;
      const size_t n = Utf8SequenceLength(text, i, &invalid);
      if (n == 0) {
        out += kReplacement;
        i += invalid;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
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
  for (size_t i = 0; i < 5; ++i) wire.sqlstate[i] = static_cast<int8_t>(sqlstate[i]);
  wire.details.reserve(details.size());
  for (const adbc::ErrorDetail& detail : details) {
    wire.details.emplace_back(detail.key, base64::Encode(detail.value));
  }
  return wire;
}

std::string WireAdbcError::ToJson() const {
  std::string out;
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
