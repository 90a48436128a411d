// Fuzz target over the text forms of peer-to-peer endpoint ids and identity
// keys.
//
// The input is one text. Oracles:
//   - an endpoint id is accepted exactly when it is 64 lowercase hex
//     characters, and every printer of endpoint ids writes it back as given;
//   - a secret key is accepted exactly as 64 lowercase hex characters or as
//     52 base32 characters (either case) whose 4 spare bits are zero, each
//     decoding to the bytes a reference decoder finds;
//   - the key file reader is the key parser after trimming white space;
//   - refusals are fixed texts: a key is never quoted back.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_server/cli/identity_key.h"
#include "quic/keys.h"
#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth/white_space.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::array<uint8_t, 32>> ReferenceHex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | v << (i % 2 ? 0 : 4));
  }
  return out;
}

// Bit by bit: symbol i holds bits 5i..5i+4 of the 260-bit string.
std::optional<std::array<uint8_t, 32>> ReferenceBase32(std::string_view text) {
  if (text.size() != 52) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 52; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    for (int b = 0; b < 5; ++b) {
      const size_t bit = 5 * i + static_cast<size_t>(b);
      const int value = (v >> (4 - b)) & 1;
      if (bit >= 256) {
        if (value) return std::nullopt;
        continue;
      }
      out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | value << (7 - bit % 8));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto hex = ReferenceHex(text);
  auto id = quic::PublicKey::Parse(text);
  Require(id.has_value() == hex.has_value());
  if (id) {
    Require(id->bytes() == *hex && id->ToHex() == text);
    Require(tazu_rpc::auth::identity::endpoint_id_hex(*hex) == text);
    Require(tazu_iroh_transport::endpoint_id_hex(*hex) == text);
    Require(corvane_server::cli::EndpointId(*hex) == text);
  } else {
    Require(id.error().message() == "invalid endpoint id: expected 64 lowercase hexadecimal characters");
  }

  const auto base32 = ReferenceBase32(text);
  auto key = quic::SecretKey::Parse(text);
  Require(key.has_value() == (hex || base32));
  if (key) {
    Require(key->bytes() == (hex ? *hex : *base32));
    if (hex) Require(key->ToHex() == text);
    // The endpoint id of a key is its public key, printed as an id.
    Require(quic::PublicKey::Parse(key->public_key().ToHex())->bytes() == key->public_key().bytes());
  } else {
    Require(key.error().message() ==
            "invalid secret key: expected 64 lowercase hexadecimal digits or 52 base32 characters");
  }

  auto file_key = corvane_server::cli::parse_identity_key(text);
  auto trimmed = quic::SecretKey::Parse(tazu_rpc::auth::TrimWhiteSpace(text));
  Require(file_key.has_value() == trimmed.has_value());
  if (file_key) Require(file_key->bytes() == trimmed->bytes());
  return 0;
}
