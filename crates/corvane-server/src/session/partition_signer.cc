/*
 * Signs byte strings with HMAC-SHA256 and checks their tags. Each call of New draws a fresh random
 * key, so a tag verifies only under a signer holding the same key. Verify checks the tag alone and
 * does not consult ttl.
 */
#include "corvane_server/session/partition_signer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "tazu_rpc/crypto/digest.h"

namespace corvane_server::service {

PartitionSigner PartitionSigner::New(std::chrono::nanoseconds ttl) {
  PartitionSigner signer;
  signer.ttl = ttl;
  if (RAND_bytes(signer.key.data(), static_cast<int>(signer.key.size())) != 1) {
    std::fputs("fatal: secure random source failed while making the partition signing key\n", stderr);
    // There is no fallback: a signer with a predictable key would make its tags meaningless.
    std::abort();
  }
  return signer;
}

PartitionSigner::Tag PartitionSigner::Mac(std::span<const uint8_t> data) const {
  return tazu_rpc::crypto::HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool PartitionSigner::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) const {
  // The length must match first, because the comparison below reads a full tag's bytes from both
  // sides. Its time does not depend on where they differ.
  if (tag.size() != sizeof(Tag)) return false;
  const Tag expected = Mac(data);
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

}  // namespace corvane_server::service
