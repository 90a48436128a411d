// SHA-256 over OpenSSL, for the protocol hash and externalised payloads.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tazu_rpc::internal {

// The digest of the concatenation of `parts`, in order.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::string_view> parts);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string LowerHex(const uint8_t* data, size_t size);

// LowerHex of Sha256(parts): 64 characters.
std::string Sha256Hex(std::initializer_list<std::string_view> parts);

}  // namespace tazu_rpc::internal
