/*
 * Seals a driver's partition descriptor into an expiring envelope bound to one target and one
 * principal, and opens it again. The envelope is the magic, then a MAC tag, then the encoded
 * claims, and the tag covers the claims alone. Opening checks size, magic and tag before it
 * decodes, so the decoder sees only bytes that carry a valid tag. Both directions report failures
 * with one and the same error, which does not tell the caller which check refused.
 */
#include "corvane_server/service/partition_descriptor.h"

#include <cstring>
#include <limits>
#include <optional>

#include "corvane_protocol/responses.h"
#include "corvane_server/service/typed_glue.h"

namespace corvane_server::service {
namespace {

using corvane_protocol::responses::PartitionClaims;

constexpr int64_t kClaimsVersion = 1;

// The division truncates: 1,500,999,999 ns is 1 second and 500,999,999 ns, which gives 1000 + 500
// = 1500 ms.
std::optional<int64_t> ToMillis(std::chrono::nanoseconds d) {
  // Whole seconds * 1000 + nanoseconds / 1e6, refusing what int64 cannot hold.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto sub_ns = (d - std::chrono::seconds(seconds)).count();
  int64_t ms;
  if (__builtin_mul_overflow(static_cast<int64_t>(seconds), int64_t{1000}, &ms))
    return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<int64_t>(sub_ns / 1000000), &ms)) return std::nullopt;
  return ms;
}

std::optional<int64_t> EpochMillis(WallClock::time_point now) {
  const auto since = now.time_since_epoch();
  // A time before the clock's epoch is refused instead of giving a negative expiry base.
  if (since.count() < 0) return std::nullopt;
  return ToMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

std::unexpected<backend::AdbcError> DescriptorError() {
  return std::unexpected(partition_descriptor_error());
}

}  // namespace

backend::AdbcError partition_descriptor_error() {
  return backend::MakeAdbcError(
      ADBC_STATUS_NOT_FOUND, "Partition descriptor is invalid, expired, or unavailable to this principal");
}

std::string partition_owner_binding(const PartitionSigner& signer, std::string_view target,
                                    std::string_view principal_key) {
  std::string message;
  message.reserve(target.size() + 1 + principal_key.size());
  message.append(target);
  // The zero byte marks where the target ends. Without it, target "ab" with key "c" and target "a"
  // with key "bc" would give the same message and so the same owner.
  message.push_back('\0');
  message.append(principal_key);
  const auto tag = signer.Mac(message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(tag.size() * 2);
  for (uint8_t b : tag) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

backend::Result<std::vector<uint8_t>> seal_partition_descriptor(
    const PartitionSigner& signer, std::string_view target, std::string_view principal_key,
    std::span<const uint8_t> descriptor, uint64_t limit, WallClock::time_point now) {
  const auto ttl_ms = ToMillis(signer.ttl);
  if (!ttl_ms) return DescriptorError();
  const auto now_ms = EpochMillis(now);
  if (!now_ms) return DescriptorError();
  int64_t expires_at_ms;
  if (__builtin_add_overflow(*now_ms, *ttl_ms, &expires_at_ms)) return DescriptorError();

  PartitionClaims claims;
  claims.version = kClaimsVersion;
  claims.expires_at_ms = expires_at_ms;
  claims.owner = partition_owner_binding(signer, target, principal_key);
  claims.descriptor.assign(descriptor.begin(), descriptor.end());
  // The limit is for the whole envelope, so magic and tag are taken off first. A limit smaller
  // than they are becomes 0, as the unsigned subtraction would otherwise wrap to a huge allowance.
  const uint64_t payload_limit = limit < kSealedDescriptorOverhead ? 0 : limit - kSealedDescriptorOverhead;
  auto payload = encode_typed_record(std::move(claims), payload_limit);
  if (!payload) return DescriptorError();

  std::vector<uint8_t> sealed;
  sealed.reserve(payload->size() + kSealedDescriptorOverhead);
  sealed.insert(sealed.end(), kPartitionMagic.begin(), kPartitionMagic.end());
  const auto tag = signer.Mac(*payload);
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  sealed.insert(sealed.end(), payload->begin(), payload->end());
  return sealed;
}

backend::Result<std::vector<uint8_t>> open_partition_descriptor(
    const PartitionSigner& signer, std::string_view target, std::string_view principal_key,
    std::span<const uint8_t> sealed, uint64_t limit, WallClock::time_point now) {
  // The lower bound keeps the fixed offsets below inside the input. Both bounds together also mean
  // that limit is at least the overhead, so the subtraction for the decoder cannot wrap.
  if (sealed.size() < kSealedDescriptorOverhead || sealed.size() > limit) return DescriptorError();
  if (std::memcmp(sealed.data(), kPartitionMagic.data(), kPartitionMagic.size()) != 0) {
    return DescriptorError();
  }
  const auto tag = sealed.subspan(kPartitionMagic.size(), sizeof(PartitionSigner::Tag));
  const auto payload = sealed.subspan(kSealedDescriptorOverhead);
  if (!signer.Verify(payload, tag)) return DescriptorError();

  auto claims = decode_typed_record<PartitionClaims>(payload, limit - kSealedDescriptorOverhead);
  if (!claims || claims->version != kClaimsVersion) return DescriptorError();
  const auto now_ms = EpochMillis(now);
  // The expiry instant itself is already too late: with expires_at_ms 5000, a clock at 4999 passes
  // and one at 5000 is refused.
  if (!now_ms || *now_ms >= claims->expires_at_ms) return DescriptorError();
  // A valid tag shows only that this signer sealed the claims. Recomputing the owner from the
  // caller's own target and key refuses a descriptor sealed for somebody else.
  if (partition_owner_binding(signer, target, principal_key) != claims->owner) {
    return DescriptorError();
  }
  return std::move(claims->descriptor);
}

}  // namespace corvane_server::service
