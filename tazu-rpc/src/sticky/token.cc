/*
 * Packs a session token into a compact binary record, seals it and encodes the result as URL-safe
 * base64 text. Writing takes two calls, session_token_plaintext and then seal_session_token, while
 * open_session_token undoes both at once. The key and associated data given when opening have to
 * match those used for sealing.
 */
#include "tazu_rpc/sticky/token.h"

#include "little_endian.h"
#include "tazu_rpc/base64.h"
#include "tazu_rpc/crypto/sealed_bytes.h"
#include "tazu_rpc/caller_token_aad.h"

namespace tazu_rpc::sticky {
namespace {

// Issue time, id length byte, session id and expiry: 29 bytes before the variable server id is
// added.
constexpr size_t kFixedPlaintextBytes = 8 + 1 + 12 + 8;

}  // namespace

// The NUL separators keep neighbouring parts apart: domain "ab" with principal "c" differs from
// "a" with "bc". An unauthenticated caller gets an empty domain part.
std::string principal_binding(const auth::AuthContext& caller) {
  std::string binding;
  if (caller.authenticated) {
    binding = caller.domain;
    binding.push_back('\0');
    binding += caller.principal;
  } else {
    binding.push_back('\0');
    binding += "anonymous";
  }
  if (auto evidence = peer_evidence_binding(caller)) {
    binding.push_back('\0');
    binding += *evidence;
  }
  return binding;
}

std::vector<uint8_t> session_token_aad(const auth::AuthContext& caller) {
  return caller_token_aad("tazu_rpc.session.v1", "tazu_rpc.session.v2", caller);
}

std::optional<std::vector<uint8_t>> session_token_plaintext(const SessionToken& token) {
  // The length is stored in one byte below, so an id over the limit is refused, not truncated.
  if (token.server_id.size() > kMaxTokenServerIdBytes) return std::nullopt;
  std::vector<uint8_t> plaintext;
  plaintext.reserve(kFixedPlaintextBytes + token.server_id.size());
  little_endian::Put<uint64_t>(plaintext, token.issued_at);
  plaintext.push_back(static_cast<uint8_t>(token.server_id.size()));
  plaintext.insert(plaintext.end(), token.server_id.begin(), token.server_id.end());
  plaintext.insert(plaintext.end(), token.session_id.begin(), token.session_id.end());
  little_endian::Put<uint64_t>(plaintext, token.expires);
  return plaintext;
}

std::string seal_session_token(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                               std::span<const uint8_t> aad) {
  return base64::EncodeUrl(crypto::seal_bytes(plaintext, key, aad, crypto::kStickySessionTokenVersion));
}

std::optional<SessionToken> open_session_token(std::string_view text, std::span<const uint8_t> key,
                                               std::span<const uint8_t> aad) {
  auto sealed = base64::DecodeUrl(text);
  if (!sealed) return std::nullopt;
  auto plaintext = crypto::open_bytes(*sealed, key, aad, crypto::kStickySessionTokenVersion);
  // Nine bytes are the least that make the length byte at offset 8 readable.
  if (!plaintext || plaintext->size() < 9) return std::nullopt;
  const size_t server_id_bytes = (*plaintext)[8];
  // Exact equality refuses trailing bytes as well as short input, and keeps the reads below in
  // bounds. A 5-byte server id needs 34 bytes: session id at 14, expiry at 26.
  if (plaintext->size() != kFixedPlaintextBytes + server_id_bytes) return std::nullopt;
  SessionToken token;
  token.issued_at = little_endian::Get<uint64_t>(*plaintext, 0);
  token.server_id.assign(plaintext->begin() + 9,
                         plaintext->begin() + 9 + static_cast<std::ptrdiff_t>(server_id_bytes));
  const size_t id_at = 9 + server_id_bytes;
  std::copy_n(plaintext->begin() + static_cast<std::ptrdiff_t>(id_at), token.session_id.size(),
              token.session_id.begin());
  token.expires = little_endian::Get<uint64_t>(*plaintext, id_at + token.session_id.size());
  return token;
}

}  // namespace tazu_rpc::sticky
