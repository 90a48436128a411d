// Session tokens: what a client carries in "tazu-session" to reach its
// sticky session again.
//
// The plaintext (integers little-endian) is
//   issued_at  u64  UNIX seconds when the token was made
//   L          u8   length of the issuing worker's server id
//   server id  L    bytes
//   session id 12   bytes
//   expires    u64  UNIX seconds at open plus the lifetime's whole seconds
// and nothing after it. It is sealed (crypto/sealed_bytes.h, version 1)
// under the transport's token key with associated data that names the
// caller, so a token opens only for the caller it was issued to, and is sent
// as unpadded URL-safe base64. The two times are informative: expiry is the
// registry's, on the monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/sticky/registry.h"

namespace tazu_rpc::sticky {

// The longest server id a token can name.
inline constexpr size_t kMaxTokenServerIdBytes = 255;

// Who a session belongs to: domain, a zero byte and principal for an
// authenticated caller, a zero byte and "anonymous" otherwise; then, when the
// caller's claims hold a non-empty "peer_evidence_binding", a zero byte and
// that value.
std::string principal_binding(const auth::AuthContext& caller);
// The associated data of the caller's session tokens.
std::vector<uint8_t> session_token_aad(const auth::AuthContext& caller);

struct SessionToken {
  uint64_t issued_at = 0;
  std::string server_id;
  SessionId session_id{};
  uint64_t expires = 0;
};

// The plaintext of `token`; nothing when the server id is longer than
// kMaxTokenServerIdBytes.
std::optional<std::vector<uint8_t>> session_token_plaintext(const SessionToken& token);
// The token text of `plaintext` sealed under `key` and `aad`.
std::string seal_session_token(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                               std::span<const uint8_t> aad);
// The fields of a token text, or nothing when it does not decode, does not
// open under `key` and `aad`, or its plaintext has the wrong length.
std::optional<SessionToken> open_session_token(std::string_view text, std::span<const uint8_t> key,
                                               std::span<const uint8_t> aad);

}  // namespace tazu_rpc::sticky
