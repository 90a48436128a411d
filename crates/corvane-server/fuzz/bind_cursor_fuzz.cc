// Fuzz target over bind cursors, the JSON that carries a bind exchange
// between HTTP requests.
//
// Byte 0 picks the mode: even, the rest is cursor bytes to decode; odd, the
// rest makes a cursor (8 bytes of max_bytes, then the two ids split at the
// first 0xFF byte) to encode. Oracles:
//   - a refusal is "ProtocolError" "decode bind cursor: ...";
//   - a decoded cursor is what a DOM reader of the same bytes finds, encodes,
//     and decodes again to itself, also from a re-indented copy;
//   - an encoded cursor is compact JSON of exactly the three keys and
//     decodes to the cursor; encoding refuses exactly the ids that are not
//     UTF-8, naming the id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_server/service/bind_cursor.h"

namespace {

using corvane_server::service::BindCursor;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void RoundTrip(const BindCursor& cursor) {
  auto bytes = cursor.encode();
  Require(bytes.has_value());
  auto back = BindCursor::decode(*bytes);
  Require(back && *back == cursor);
  const auto dom = nlohmann::json::parse(bytes->begin(), bytes->end());
  Require(dom.is_object() && dom.size() == 3 && dom.at("session_id") == cursor.session_id &&
          dom.at("upload_id") == cursor.upload_id && dom.at("max_bytes") == cursor.max_bytes);
  const std::string text(bytes->begin(), bytes->end());
  Require(text.starts_with("{\"session_id\":") && text.ends_with("}"));
}

void Decode(std::span<const uint8_t> bytes) {
  auto cursor = BindCursor::decode(bytes);
  if (!cursor) {
    Require(cursor.error().error_type == "ProtocolError" &&
            cursor.error().message.starts_with("decode bind cursor: "));
    return;
  }
  const auto dom = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  Require(!dom.is_discarded());
  if (dom.is_array()) {
    Require(dom.size() == 3 && dom[0] == cursor->session_id && dom[1] == cursor->upload_id &&
            dom[2].is_number_unsigned() && dom[2] == cursor->max_bytes);
  } else {
    Require(dom.is_object() && dom.at("session_id") == cursor->session_id &&
            dom.at("upload_id") == cursor->upload_id && dom.at("max_bytes").is_number_unsigned() &&
            dom.at("max_bytes") == cursor->max_bytes);
  }
  const std::string indented = dom.dump(2);
  auto again = BindCursor::decode(
      std::span(reinterpret_cast<const uint8_t*>(indented.data()), indented.size()));
  Require(again && *again == *cursor);
  RoundTrip(*cursor);
}

void Encode(std::span<const uint8_t> rest) {
  if (rest.size() < 8) return;
  BindCursor cursor;
  std::memcpy(&cursor.max_bytes, rest.data(), 8);
  const std::string_view ids(reinterpret_cast<const char*>(rest.data() + 8), rest.size() - 8);
  const size_t split = ids.find('\xFF');
  cursor.session_id = std::string(ids.substr(0, split));
  cursor.upload_id = split == std::string_view::npos ? "" : std::string(ids.substr(split + 1));
  auto bytes = cursor.encode();
  const bool session_ok = IsUtf8(cursor.session_id);
  const bool upload_ok = IsUtf8(cursor.upload_id);
  if (!bytes) {
    Require(!session_ok || !upload_ok);
    Require(bytes.error().error_type == "RuntimeError");
    Require(bytes.error().message == (session_ok ? "encode bind cursor: upload_id is not valid UTF-8"
                                                 : "encode bind cursor: session_id is not valid UTF-8"));
    return;
  }
  Require(session_ok && upload_ok);
  RoundTrip(cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Decode(rest);
  } else {
    Encode(rest);
  }
  return 0;
}
