/*
 * Formats 16 random bytes as a version 4 UUID in lower-case hex.
 */
#include "tazu_rpc/crypto/uuid.h"

#include <array>
#include <cstdint>

#include "crypto/random_block.h"

namespace tazu_rpc::crypto {

std::string RandomUuidV4() {
  std::array<uint8_t, 16> bytes;
  FillRandom(bytes);
  // Only the high nibble is fixed: 0xab becomes 0x4b.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace tazu_rpc::crypto
