/*
 * Decodes base64 strictly, in either the padded standard or the unpadded URL form. A table maps
 * each character to its 6-bit value, and the loop shifts these into an accumulator that gives up a
 * byte whenever it holds eight bits. A stray character yields nullopt rather than partial output.
 */
#include "auth/jwt/base64.h"

#include <array>

namespace tazu_rpc::auth::jwt::internal {
namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeTable(char c62, char c63) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr char kCommon[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) table[static_cast<uint8_t>(kCommon[i])] = static_cast<uint8_t>(i);
  table[static_cast<uint8_t>(c62)] = 62;
  table[static_cast<uint8_t>(c63)] = 63;
  return table;
}
constexpr std::array<uint8_t, 256> kStandard = MakeTable('+', '/');
constexpr std::array<uint8_t, 256> kUrl = MakeTable('-', '_');

}  // namespace

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64Form form) {
  const std::array<uint8_t, 256>& table = form == Base64Form::kUrlUnpadded ? kUrl : kStandard;
  if (form == Base64Form::kStandardPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' are stripped; one anywhere else has no table entry and is refused.
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // One symbol alone cannot hold a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const uint8_t v = table[static_cast<uint8_t>(c)];
    if (v == kInvalid) return std::nullopt;
    // "TQ" gives 19 and 16, together 1232 in 12 bits: 77 goes out and the low four bits stay at 0.
    // "TR" leaves 1 and is refused at the end.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace tazu_rpc::auth::jwt::internal
