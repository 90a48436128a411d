// Sealed partition descriptors.
//
// The driver's partition descriptors never reach a client as they are. Each
// is wrapped in claims that bind it to the target and the principal and give
// it a lifetime, and the claims are signed with the session manager's
// PartitionSigner:
//
//   "CVP2" (4 bytes) | HMAC-SHA256(key, payload) (32 bytes) | payload
//
// where the payload is the IPC stream of one PartitionClaims record
// {version 1, expires_at_ms, owner, descriptor}, and owner is the lowercase
// hex of HMAC-SHA256(key, target name || 0x00 || principal key).
//
// Every failure of sealing or opening is the one descriptor error (status
// not found, "Partition descriptor is invalid, expired, or unavailable to
// this principal"), so a client cannot tell which check refused it. Opening
// checks the length and magic before any HMAC and the tag (in constant time)
// before it decodes anything.
//
// Pure functions of their arguments and the clock; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/session/partition_signer.h"

namespace corvane_server::service {

inline constexpr std::string_view kPartitionMagic = "CVP2";
// Magic plus tag: the bytes in front of the claims payload.
inline constexpr uint64_t kSealedDescriptorOverhead = 36;

using WallClock = std::chrono::system_clock;

// The descriptor error: ADBC_STATUS_NOT_FOUND, vendor code 0, zero SQLSTATE,
// no details.
backend::AdbcError partition_descriptor_error();

// 64 lowercase hex digits of HMAC-SHA256(key, target || 0x00 || principal).
std::string partition_owner_binding(const PartitionSigner& signer, std::string_view target,
                                    std::string_view principal_key);

// Seals `descriptor` so that the whole sealed value fits in `limit` bytes
// (the claims must fit in limit - 36, or 0 when the limit is below 36).
backend::Result<std::vector<uint8_t>> seal_partition_descriptor(
    const PartitionSigner& signer, std::string_view target, std::string_view principal_key,
    std::span<const uint8_t> descriptor, uint64_t limit, WallClock::time_point now = WallClock::now());

// The driver descriptor inside `sealed`, when it is at most `limit` bytes,
// was sealed by this signer, has not expired at `now` (valid strictly before
// expires_at_ms) and was sealed for this target and principal.
backend::Result<std::vector<uint8_t>> open_partition_descriptor(
    const PartitionSigner& signer, std::string_view target, std::string_view principal_key,
    std::span<const uint8_t> sealed, uint64_t limit, WallClock::time_point now = WallClock::now());

}  // namespace corvane_server::service
