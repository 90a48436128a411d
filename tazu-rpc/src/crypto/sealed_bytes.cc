/*
 * Seals and opens byte strings with XChaCha20-Poly1305. A sealed value is one version byte, then
 * the nonce, then the ciphertext ending in its tag, and seal_bytes and open_bytes must agree on
 * that layout. Both turn the caller's key material into the working key through DerivedKey, so a
 * value opens only with the same material and the same associated data it was sealed with.
 */
#include "tazu_rpc/crypto/sealed_bytes.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "crypto/random_block.h"
#include "tazu_rpc/crypto/sodium.h"

namespace tazu_rpc::crypto {
namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// Both functions size their buffers from kSealOverhead: 1 + 24 + 16 = 41 bytes.
static_assert(kSealOverhead == 1 + kNonceBytes + kTagBytes);
// A SHA-256 digest must fill the key exactly, since the constructor below hashes straight into
// key_.
static_assert(kKeyBytes == crypto_hash_sha256_BYTES);

// The working key, wiped when it goes out of scope.
class DerivedKey {
 public:
  // Material of exactly 32 bytes becomes the key unchanged; material of another length is hashed
  // down to 32 bytes.
  explicit DerivedKey(std::span<const uint8_t> material) {
    if (material.size() == kKeyBytes) {
      std::copy(material.begin(), material.end(), key_.begin());
    } else {
      crypto_hash_sha256(key_.data(), material.data(), material.size());
    }
  }
  ~DerivedKey() { sodium_memzero(key_.data(), key_.size()); }
  // Not copyable, so there is one buffer to wipe.
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;

  const uint8_t* data() const { return key_.data(); }

 private:
  std::array<uint8_t, kKeyBytes> key_;
};

}  // namespace

std::vector<uint8_t> seal_bytes(std::span<const uint8_t> plaintext, std::span<const uint8_t> key_material,
                                std::span<const uint8_t> associated_data, uint8_t version) {
  EnsureSodium();
  const DerivedKey key(key_material);
  std::vector<uint8_t> sealed(plaintext.size() + kSealOverhead);
  sealed[0] = version;
  uint8_t* nonce = sealed.data() + 1;
  // From this thread's block of OS random bytes: a token is sealed on every
  // streamed turn, and a system call per nonce cost more than the seal.
  FillRandom(std::span<uint8_t>(nonce, kNonceBytes));
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce, key.data());
  if (rc != 0 || written != plaintext.size() + kTagBytes) {
    std::fputs("XChaCha20-Poly1305 encrypt cannot fail for in-memory plaintext\n", stderr);
    std::abort();
  }
  return sealed;
}

std::optional<std::vector<uint8_t>> open_bytes(std::span<const uint8_t> sealed,
                                               std::span<const uint8_t> key_material,
                                               std::span<const uint8_t> associated_data,
                                               uint8_t expected_version) {
  // Keeps the subtractions below from wrapping: an input of exactly 41 bytes opens to an empty
  // plaintext.
  if (sealed.size() < kSealOverhead) return std::nullopt;
  if (sealed[0] != expected_version) return std::nullopt;
  EnsureSodium();
  const DerivedKey key(key_material);
  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* ciphertext = nonce + kNonceBytes;
  const size_t ciphertext_size = sealed.size() - 1 - kNonceBytes;
  std::vector<uint8_t> plaintext(ciphertext_size - kTagBytes);
  unsigned long long written = 0;
  // A wrong key, altered bytes and different associated data all fail the tag check here and look
  // the same to the caller.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, ciphertext,
                                                 ciphertext_size, associated_data.data(),
                                                 associated_data.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace tazu_rpc::crypto
