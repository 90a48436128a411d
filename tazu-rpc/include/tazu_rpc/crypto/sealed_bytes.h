// Sealed bytes: opaque tokens the server hands to clients and takes back
// (stream call and state tokens, sticky-session tokens), confidential and
// tamper-evident under XChaCha20-Poly1305.
//
// Layout: the version byte (a token-kind marker chosen by the caller), a
// fresh 24-byte random nonce, the ciphertext (as long as the plaintext) and
// the 16-byte tag, so a seal is 41 bytes longer than its plaintext. The
// associated data is authenticated but not stored; the opener supplies it.
//
// Key material of exactly 32 bytes is the key; material of any other length
// (empty included) is replaced by its SHA-256 digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tazu_rpc::crypto {

// Version bytes of the transports' tokens.
inline constexpr uint8_t kStickySessionTokenVersion = 1;
inline constexpr uint8_t kStreamCallTokenVersion = 2;
inline constexpr uint8_t kStreamStateTokenVersion = 6;

// Bytes a seal adds around its plaintext: version, nonce and tag.
inline constexpr size_t kSealOverhead = 1 + 24 + 16;

// `plaintext` sealed under `key_material` and `associated_data`. Cannot fail.
std::vector<uint8_t> seal_bytes(std::span<const uint8_t> plaintext, std::span<const uint8_t> key_material,
                                std::span<const uint8_t> associated_data, uint8_t version);

// The plaintext of `sealed`, or nothing when it is too short, carries another
// version, or does not verify under the key and associated data; the causes
// are deliberately indistinguishable.
std::optional<std::vector<uint8_t>> open_bytes(std::span<const uint8_t> sealed,
                                               std::span<const uint8_t> key_material,
                                               std::span<const uint8_t> associated_data,
                                               uint8_t expected_version);

}  // namespace tazu_rpc::crypto
