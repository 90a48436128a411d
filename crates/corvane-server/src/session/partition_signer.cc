#include "corvane_server/session/partition_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace corvane_server::service {

PartitionSigner PartitionSigner::New(std::chrono::nanoseconds ttl) {
  PartitionSigner signer;
  signer.ttl = ttl;
  if (RAND_bytes(signer.key.data(), static_cast<int>(signer.key.size())) != 1) {
    std::fputs("fatal: secure random source failed while making the partition signing key\n",
               stderr);
    std::abort();
  }
  return signer;
}

PartitionSigner::Tag PartitionSigner::Mac(std::span<const uint8_t> data) const {
  Tag tag{};
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  const uint8_t* bytes = data.empty() ? &kEmpty : data.data();
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, data.size(),
           tag.data(), &length) == nullptr ||
      length != tag.size()) {
    // HMAC-SHA256 over memory cannot fail short of a broken crypto library;
    // an all-zero tag would be forgeable, so stop instead.
    std::fputs("fatal: HMAC-SHA256 failed\n", stderr);
    std::abort();
  }
  return tag;
}

bool PartitionSigner::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) const {
  if (tag.size() != sizeof(Tag)) return false;
  const Tag expected = Mac(data);
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

}  // namespace corvane_server::service
