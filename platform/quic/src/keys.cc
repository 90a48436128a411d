/*
 * Turns key text into key bytes and back, and derives a public key from a 32-byte secret seed with
 * libsodium. Both Parse methods decode into a local array first and build a key only if the whole
 * text was accepted. A SecretKey keeps the seed and the public key, not libsodium's expanded
 * secret key. Local copies of the seed are wiped once the key holds its own.
 */
#include "quic/keys.h"

#include <sodium.h>

#include <cstring>

namespace quic {
namespace {

// A static local is initialised once, even when several threads arrive together, so each entry
// point can call this freely.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// High half first: 0xa5 gives "a5".
std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "1f" gives 1 and 15, so 1 << 4 | 15 = 31. On failure out may be partly written.
bool ParseLowerHex32(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = LowerHexValue(text[2 * i]), lo = LowerHexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Unpadded RFC 4648 base32, either letter case. 52 characters carry 260 bits;
// the 4 bits past the 32 bytes must be zero so that each key has one text.
bool ParseBase32Key(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 52) return false;
  uint64_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return false;
    acc = acc << 5 | static_cast<uint64_t>(v);
    bits += 5;
    // Each character adds 5 bits, and a byte leaves once 8 are there. "mz" is 12 and 25: acc is
    // 409, the byte is 409 >> 2 = 102, and the 2 bits left over hold 1.
    if (bits >= 8) {
      bits -= 8;
      if (n < 32) out[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (uint64_t{1} << bits) - 1;
    }
  }
  // After 52 characters acc holds just the 4 spare bits.
  return n == 32 && acc == 0;
}

}  // namespace

Result<PublicKey> PublicKey::Parse(std::string_view text) {
  std::array<uint8_t, kSize> bytes;
  if (!ParseLowerHex32(text, bytes)) {
    return Fail(ErrorKind::kInvalidArgument,
                "invalid endpoint id: expected 64 lowercase hexadecimal characters");
  }
  return PublicKey(bytes);
}

std::string PublicKey::ToHex() const { return Hex(bytes_.data(), bytes_.size()); }

SecretKey::SecretKey(const std::array<uint8_t, kSize>& seed) : seed_(seed) {
  EnsureSodium();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  // Unlike a plain memset, this wipe is not optimised away.
  sodium_memzero(sk.data(), sk.size());
  public_ = PublicKey(pk);
}

SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;
// Copies hold their own seed, and each wipes it when it ends.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::Generate() {
  EnsureSodium();
  std::array<uint8_t, kSize> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<SecretKey> SecretKey::Parse(std::string_view text) {
  std::array<uint8_t, kSize> seed;
  // The two forms differ in length, 64 and 52, so no text can be read both ways.
  if (!ParseLowerHex32(text, seed) && !ParseBase32Key(text, seed)) {
    // A text refused part-way has already decoded some of its bytes.
    sodium_memzero(seed.data(), seed.size());
    return Fail(ErrorKind::kInvalidArgument,
                "invalid secret key: expected 64 lowercase hexadecimal digits or 52 base32 characters");
  }
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// The text is the secret seed itself, in a form Parse accepts.
std::string SecretKey::ToHex() const { return Hex(seed_.data(), seed_.size()); }

}  // namespace quic
