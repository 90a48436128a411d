#include <gtest/gtest.h>

#include "corvane_server/session/partition_signer.h"

namespace corvane_server {
namespace {

TEST(PartitionSigner, MacsVerifyAndDiffer) {
  const auto signer = service::PartitionSigner::New(std::chrono::seconds(3600));
  const auto other = service::PartitionSigner::New(std::chrono::seconds(3600));
  EXPECT_EQ(signer.ttl, std::chrono::seconds(3600));
  EXPECT_NE(signer.key, other.key);
  const std::string_view data = "claims";
  const auto tag = signer.Mac(data);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_TRUE(signer.Verify(bytes, tag));
  EXPECT_FALSE(other.Verify(bytes, tag));
  auto flipped = tag;
  flipped[31] ^= 1;
  EXPECT_FALSE(signer.Verify(bytes, flipped));
  EXPECT_FALSE(signer.Verify(bytes, std::span(tag).first(31)));
  EXPECT_TRUE(signer.Verify({}, signer.Mac(std::string_view())));
}

TEST(PartitionSigner, MatchesHmacSha256TestVector) {
  // HMAC-SHA256 under the key 0x00..0x1f, computed independently.
  service::PartitionSigner signer;
  for (uint8_t i = 0; i < 32; ++i) signer.key[i] = i;
  const auto tag = signer.Mac(std::string_view("abc"));
  std::string hex;
  for (uint8_t b : tag) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(hex, "f0133729c4163dede81e21cd47839256da58171238c8a0d874397c73b14e1e47");
}

}  // namespace
}  // namespace corvane_server
