// Base64 in two forms: standard (RFC 4648 alphabet A-Z a-z 0-9 + /, "="
// padding) and URL-safe without padding (- and _ for + and /).
//
// Encoding always pads. Decoding is strict: the text must be padded to a
// multiple of four characters, padding may only close the last quad, and the
// last symbol must not carry non-zero bits that the decoded bytes would drop.
// So every byte string has exactly one accepted text, the one Base64Encode
// writes. No whitespace or line breaks are accepted. The URL-safe form has
// the same rules without padding: "=" is refused, and so are "+" and "/".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tazu_rpc::base64 {

// Why a text was refused. Message() is the text that error reports show:
//   kInvalidSymbol      "Invalid symbol {byte}, offset {offset}."
//   kInvalidLength      "Invalid input length: {length}"
//   kInvalidLastSymbol  "Invalid last symbol {byte}, offset {offset}."
//   kInvalidPadding     "Invalid padding"
// Byte values and offsets are decimal. For kInvalidLength, `offset` holds the
// number of symbols (padding excluded) of the text.
struct DecodeError {
  enum class Kind { kInvalidSymbol, kInvalidLength, kInvalidLastSymbol, kInvalidPadding };
  Kind kind;
  size_t offset = 0;
  uint8_t byte = 0;

  std::string Message() const;
  bool operator==(const DecodeError&) const = default;
};

std::string Encode(std::string_view bytes);
std::string Encode(const std::vector<uint8_t>& bytes);

std::expected<std::vector<uint8_t>, DecodeError> Decode(std::string_view text);

// URL-safe, unpadded.
std::string EncodeUrl(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, DecodeError> DecodeUrl(std::string_view text);

}  // namespace tazu_rpc::base64
