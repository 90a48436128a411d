// Strict base64 decoding for JOSE: standard alphabet with required padding
// (the key-id reading) or the URL alphabet without padding (token segments
// and JWK members). A final symbol whose dropped bits are not zero is
// refused, so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tazu_rpc::auth::jwt::internal {

enum class Base64Form { kStandardPadded, kUrlUnpadded };

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64Form form);

}  // namespace tazu_rpc::auth::jwt::internal
