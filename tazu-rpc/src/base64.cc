#include "tazu_rpc/base64.h"

#include <array>

namespace tazu_rpc::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

std::unexpected<DecodeError> Refuse(DecodeError::Kind kind, size_t offset = 0, uint8_t byte = 0) {
  return std::unexpected(DecodeError{kind, offset, byte});
}

std::string EncodeBytes(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = size - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string DecodeError::Message() const {
  switch (kind) {
    case Kind::kInvalidSymbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::kInvalidLength: return "Invalid input length: " + std::to_string(offset);
    case Kind::kInvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::kInvalidPadding: return "Invalid padding";
  }
  return {};
}

std::string Encode(std::string_view bytes) {
  return EncodeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Encode(const std::vector<uint8_t>& bytes) {
  return EncodeBytes(bytes.data(), bytes.size());
}

// The text is taken as complete quads followed by a final group of 1 to 4
// characters (the last quad, which alone may hold padding). Which fault is
// reported first follows a fixed order, so the same text always gets the same
// message: a stray symbol as the single character after the last full quad,
// then any fault in the leading quads in text order, then the final group.
std::expected<std::vector<uint8_t>, DecodeError> Decode(std::string_view text) {
  const size_t len = text.size();
  std::vector<uint8_t> out;
  if (len == 0) return out;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };

  const size_t rem = len % 4;
  if (rem == 1) {
    const uint8_t last = at(len - 1);
    if (last != kPad && kDecode[last] == kInvalid) {
      return Refuse(DecodeError::Kind::kInvalidSymbol, len - 1, last);
    }
  }
  // Leading quads: everything except the final group (a full last quad counts
  // as the final group because it may carry padding).
  const size_t lead = len - (rem == 0 ? 4 : rem);
  out.reserve(lead / 4 * 3 + 3);
  for (size_t i = 0; i < lead; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t v = kDecode[at(i + k)];
      if (v == kInvalid) return Refuse(DecodeError::Kind::kInvalidSymbol, i + k, at(i + k));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  // Final group.
  size_t symbols = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  std::array<uint8_t, 4> morsels{};
  for (size_t k = 0; lead + k < len; ++k) {
    const size_t index = lead + k;
    const uint8_t b = at(index);
    if (b == kPad) {
      // Padding may only follow at least two symbols of the quad.
      if (k < 2) return Refuse(DecodeError::Kind::kInvalidSymbol, index, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding: the first padding character is at fault.
    if (padding > 0) {
      return Refuse(DecodeError::Kind::kInvalidSymbol, lead + first_padding, static_cast<uint8_t>(kPad));
    }
    const uint8_t v = kDecode[b];
    if (v == kInvalid) return Refuse(DecodeError::Kind::kInvalidSymbol, index, b);
    last_symbol = b;
    morsels[symbols++] = v;
  }
  if (symbols < 2) return Refuse(DecodeError::Kind::kInvalidLength, lead + symbols);
  if ((symbols + padding) % 4 != 0) return Refuse(DecodeError::Kind::kInvalidPadding);

  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                     (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  const size_t bytes = symbols * 6 / 8;
  const uint32_t dropped = ~uint32_t{0} >> (bytes * 8);
  if ((n & dropped) != 0) {
    return Refuse(DecodeError::Kind::kInvalidLastSymbol, lead + symbols - 1, last_symbol);
  }
  for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

std::string EncodeUrl(std::span<const uint8_t> bytes) {
  std::string text = EncodeBytes(bytes.data(), bytes.size());
  while (!text.empty() && text.back() == kPad) text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The URL-safe text is read as the standard one it stands for, so both
// forms keep one set of rules (and one message for each fault).
std::expected<std::vector<uint8_t>, DecodeError> DecodeUrl(std::string_view text) {
  std::string standard(text);
  for (size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '+' || c == '/' || c == kPad)
      return Refuse(DecodeError::Kind::kInvalidSymbol, i, static_cast<uint8_t>(c));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (standard.size() % 4 == 1) return Refuse(DecodeError::Kind::kInvalidLength, standard.size());
  while (standard.size() % 4 != 0) standard.push_back(kPad);
  return Decode(standard);
}

}  // namespace tazu_rpc::base64
