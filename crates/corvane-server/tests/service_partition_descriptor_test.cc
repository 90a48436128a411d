// Sealed partition descriptors: layout, binding to target and principal,
// expiry at the exact millisecond, tampering and the size limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/responses.h"
#include "corvane_server/service/partition_descriptor.h"
#include "tazu_rpc/arrow_type.h"

namespace corvane_server::service {
namespace {

using namespace std::chrono_literals;

// 256 MiB, far above the size of anything sealed here, so the limit decides only where a test
// passes a smaller one.
constexpr uint64_t kLimit = 268435456;
// The NUL is appended as a char because a single literal with an embedded NUL would be cut there
// when converted to std::string.
const std::string kPrincipalA = std::string("jwt") + '\0' + "alice";
const std::string kPrincipalB = std::string("jwt") + '\0' + "bob";
// The zero in the middle would expose code that treats the descriptor as a C string.
const std::vector<uint8_t> kDriverDescriptor = {'p', 'a', 'r', 't', 0, 1, 2};

// Sealing and opening take the time as an argument, so tests name the exact millisecond instead of
// sleeping.
WallClock::time_point At(int64_t ms) {
  return WallClock::time_point(std::chrono::milliseconds(ms));
}

class PartitionDescriptorTest : public ::testing::Test {
 protected:
  PartitionSigner signer_ = PartitionSigner::New(60s);
  const int64_t sealed_at_ms_ = 1'700'000'000'123;

  std::vector<uint8_t> Seal(WallClock::time_point now) {
    return seal_partition_descriptor(signer_, "warehouse", kPrincipalA, kDriverDescriptor, kLimit, now)
        .value();
  }
  // One status and one message are expected whatever the cause, so a caller cannot learn which
  // check failed. The ASSERT returns from this helper only; the calling test goes on.
  void ExpectRefused(const backend::Result<std::vector<uint8_t>>& opened) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().status(), ADBC_STATUS_NOT_FOUND);
    EXPECT_EQ(opened.error().message(),
              "Partition descriptor is invalid, expired, or unavailable to this principal");
  }
};

TEST_F(PartitionDescriptorTest, SealedLayoutCarriesVersionExpiryOwnerAndDescriptor) {
  const auto sealed = Seal(At(sealed_at_ms_));
  // Four magic bytes and a 32-byte tag make 36; what follows is the payload. This must be fatal,
  // since the subtraction below would wrap for a shorter buffer.
  ASSERT_GT(sealed.size(), 36u);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "CVP2");
  const std::span<const uint8_t> payload(sealed.data() + 36, sealed.size() - 36);
  // The tag is computed over the payload alone; the magic lies outside it.
  const auto tag = signer_.Mac(payload);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed.begin() + 4));

  const auto batch = corvane_protocol::DecodeBatchIpc(payload, kLimit).value();
  const auto claims = tazu_rpc::TazuArrow<corvane_protocol::responses::PartitionClaims>::read(
                          *corvane_protocol::responses::BatchToStruct(*batch), 0)
                          .value();
  EXPECT_EQ(claims.version, 1);
  // 1'700'000'000'123 plus the signer's 60 s gives 1'700'000'060'123.
  EXPECT_EQ(claims.expires_at_ms, sealed_at_ms_ + 60'000);
  EXPECT_EQ(claims.descriptor, kDriverDescriptor);
  ASSERT_EQ(claims.owner.size(), 64u);
  EXPECT_EQ(claims.owner.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(claims.owner, partition_owner_binding(signer_, "warehouse", kPrincipalA));
}

TEST_F(PartitionDescriptorTest, OpensUntilTheMillisecondOfExpiryForTheSameOwnerOnly) {
  const auto sealed = Seal(At(sealed_at_ms_));
  // Expiry is exclusive: 1'700'000'060'122 still opens, 1'700'000'060'123 does not.
  const auto last_valid = At(sealed_at_ms_ + 60'000 - 1);
  EXPECT_EQ(
      open_partition_descriptor(signer_, "warehouse", kPrincipalA, sealed, kLimit, last_valid).value(),
      kDriverDescriptor);
  // Opening does not consume it.
  EXPECT_TRUE(open_partition_descriptor(signer_, "warehouse", kPrincipalA, sealed, kLimit, last_valid));

  ExpectRefused(open_partition_descriptor(signer_, "warehouse", kPrincipalA, sealed, kLimit,
                                          At(sealed_at_ms_ + 60'000)));
  ExpectRefused(open_partition_descriptor(signer_, "warehouse", kPrincipalB, sealed, kLimit, last_valid));
  ExpectRefused(open_partition_descriptor(signer_, "other", kPrincipalA, sealed, kLimit, last_valid));
  // Same lifetime, different signer: a descriptor opens only with the signer that sealed it.
  const auto another_process = PartitionSigner::New(60s);
  ExpectRefused(open_partition_descriptor(another_process, "warehouse", kPrincipalA, sealed, kLimit,
                                          last_valid));
  // The opening limit counts the whole sealed buffer, header included, so one byte less refuses
  // it.
  ExpectRefused(open_partition_descriptor(signer_, "warehouse", kPrincipalA, sealed,
                                          sealed.size() - 1, last_valid));
}

TEST_F(PartitionDescriptorTest, EveryFlippedBitAndEveryTruncationIsRefused) {
  const auto sealed = Seal(At(sealed_at_ms_));
  const auto now = At(sealed_at_ms_ + 1);
  for (size_t byte = 0; byte < sealed.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // A new copy for each bit, so exactly one bit differs from the sealed bytes, be it in magic,
      // tag or payload.
      auto tampered = sealed;
      tampered[byte] ^= static_cast<uint8_t>(1 << bit);
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      ExpectRefused(open_partition_descriptor(signer_, "warehouse", kPrincipalA, tampered, kLimit, now));
    }
  }
  // Nothing at all, one byte short of the header, a header with an empty payload, and a payload
  // that lost its last byte.
  for (size_t length : {size_t{0}, size_t{35}, size_t{36}, sealed.size() - 1}) {
    ExpectRefused(open_partition_descriptor(signer_, "warehouse", kPrincipalA,
                                            std::span(sealed.data(), length), kLimit, now));
  }
}

TEST_F(PartitionDescriptorTest, SealRespectsTheLimitAndTheClock) {
  const auto sealed = Seal(At(sealed_at_ms_));
  // The limit is inclusive: sealing the same input again fits exactly into its own size.
  EXPECT_TRUE(seal_partition_descriptor(signer_, "warehouse", kPrincipalA, kDriverDescriptor,
                                        sealed.size(), At(sealed_at_ms_)));
  for (uint64_t limit : {uint64_t{0}, uint64_t{35}, uint64_t{36}, uint64_t{sealed.size() - 1}}) {
    SCOPED_TRACE(limit);
    ExpectRefused(seal_partition_descriptor(signer_, "warehouse", kPrincipalA, kDriverDescriptor,
                                            limit, At(sealed_at_ms_)));
  }
  // One millisecond before the epoch is refused rather than sealed.
  ExpectRefused(seal_partition_descriptor(signer_, "warehouse", kPrincipalA, kDriverDescriptor,
                                          kLimit, At(-1)));
}

}  // namespace
}  // namespace corvane_server::service
