// Fuzz target over the tokens clients carry between HTTP requests: stream
// state and call tokens and sticky-session tokens, with their base64 forms.
//
// Byte 0 picks the mode (bits 0-2) and the caller (bits 3-4); the rest is
// the mode's input:
//   0  text  as a state token, and as a call token for a cursor whose call
//            id is the text's first 16 bytes;
//   1  body  sealed under the fixed key as a state token (its first byte is
//            the body's 0/1 compression mark), then opened;
//   2  body  sealed as a call token, then resolved;
//   3  text  as a sticky-session token;
//   4  plaintext sealed as a sticky-session token, then opened;
//   5  text  through both base64 forms.
// The sealing modes reach past the AEAD into the length-prefixed fields;
// the text modes cover base64 and the seal's own checks. Every refusal is a
// "RuntimeError" of the known texts; an opened token opens for no other
// caller and as no other kind; what opens re-seals to the same fields; and
// base64 accepts exactly the texts its encoder writes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/base64.h"
#include "tazu_rpc/crypto/sealed_bytes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/sticky/token.h"

namespace {

using namespace tazu_rpc;
using namespace tazu_rpc::http;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kTtl = 300;
constexpr std::array<uint8_t, 32> kKey = {
    0x5a, 0x17, 0x42, 0x09, 0xee, 0x01, 0x77, 0x30, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
    0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

const HttpState& State() {
  // No cache: every input opens its call token, whatever ran before it.
  static const std::shared_ptr<const HttpState> state =
      *HttpStateBuilder()
           .server(server::RpcServerBuilder::New("srv").build())
           .token_key(kKey)
           .state_token_ttl(std::chrono::seconds(kTtl))
           .call_cache_capacity(0)
           .wall_clock([] { return kNow; })
           .build();
  return *state;
}

auth::AuthContext Caller(unsigned which) {
  auth::AuthContext caller;
  if (which == 0) return caller;
  caller.authenticated = true;
  caller.domain = "bearer";
  caller.principal = which == 3 ? std::string("al\0ice", 6) : "alice";
  if (which == 2) caller.claims["peer_evidence_binding"] = "spiffe://example.org/w";
  return caller;
}

// The caller that differs from `which`.
unsigned Other(unsigned which) { return (which + 1) % 4; }

bool IsTokenRefusal(const RpcError& error) {
  const std::string& m = error.message;
  return error.error_type == "RuntimeError" &&
         (m == "Malformed state token" || m == "State token signature verification failed" ||
          m == "State token expired" || m == "State token timestamp is implausibly in the future");
}

// An accepted issue time lies within the TTL behind and 60 s ahead.
bool FreshAt(uint64_t issued_at) {
  return issued_at >= kNow ? issued_at - kNow <= 60 : kNow - issued_at <= kTtl;
}

std::string Seal(std::span<const uint8_t> body, std::string_view kind,
                 const auth::AuthContext& caller, uint8_t version) {
  return base64::Encode(crypto::seal_bytes(body, kKey, token_aad(kind, caller), version));
}

void StateToken(std::string_view text, unsigned who) {
  const auth::AuthContext caller = Caller(who);
  auto cursor = unpack_cursor_token(State(), caller, text);
  if (!cursor) {
    Require(IsTokenRefusal(cursor.error()));
    return;
  }
  Require(FreshAt(cursor->issued_at));
  auto other = unpack_cursor_token(State(), Caller(Other(who)), text);
  Require(!other && other.error().message == "State token signature verification failed");
  // Re-sealed, the same call and bytes come back.
  auto again = build_cursor_token(
      State(), caller, [&] { return Result<std::vector<uint8_t>>(cursor->state_bytes); }, cursor->call_id);
  Require(again.has_value());
  auto reopened = unpack_cursor_token(State(), caller, *again);
  Require(reopened && reopened->state_bytes == cursor->state_bytes &&
          reopened->call_id == cursor->call_id && reopened->issued_at == kNow);
}

void CallToken(std::string_view text, const CallId& call_id, unsigned who) {
  const auth::AuthContext caller = Caller(who);
  UnpackedCursor cursor;
  cursor.call_id = call_id;
  auto call = resolve_call(State(), caller, cursor, text);
  if (!call) {
    Require(IsTokenRefusal(call.error()));
    return;
  }
  const ResolvedCall& resolved = **call;
  Require(!resolved.response_budget || *resolved.response_budget != 0);
  Require(!resolved.ceiling_budget || *resolved.ceiling_budget != 0);
  Require(!resolve_call(State(), Caller(Other(who)), cursor, text));
  // A call token never opens as a state token.
  auto as_state = unpack_cursor_token(State(), caller, text);
  Require(!as_state && as_state.error().message == "State token signature verification failed");
}

void SessionToken(std::string_view text, unsigned who) {
  const auto aad = sticky::session_token_aad(Caller(who));
  auto token = sticky::open_session_token(text, kKey, aad);
  if (!token) return;
  Require(token->server_id.size() <= sticky::kMaxTokenServerIdBytes);
  Require(!sticky::open_session_token(text, kKey, sticky::session_token_aad(Caller(Other(who)))));
  auto plaintext = sticky::session_token_plaintext(*token);
  Require(plaintext.has_value());
  auto reopened =
      sticky::open_session_token(sticky::seal_session_token(*plaintext, kKey, aad), kKey, aad);
  Require(reopened && reopened->issued_at == token->issued_at && reopened->server_id == token->server_id &&
          reopened->session_id == token->session_id && reopened->expires == token->expires);
}

void Base64(std::string_view text) {
  if (auto bytes = base64::Decode(text)) {
    Require(base64::Encode(*bytes) == text);
  } else {
    Require(!bytes.error().Message().empty());
    Require(bytes.error().kind == base64::DecodeError::Kind::kInvalidLength ||
            bytes.error().offset < text.size());
  }
  if (auto bytes = base64::DecodeUrl(text)) {
    Require(base64::EncodeUrl(*bytes) == text);
  } else {
    Require(bytes.error().kind == base64::DecodeError::Kind::kInvalidLength ||
            bytes.error().offset < text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] & 7;
  const unsigned who = (data[0] >> 3) & 3;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode) {
    case 0: {
      StateToken(text, who);
      CallId id{};
      std::memcpy(id.data(), rest.data(), std::min(rest.size(), id.size()));
      CallToken(text, id, who);
      break;
    }
    case 1:
      StateToken(Seal(rest, "tazu_rpc.state", Caller(who), crypto::kStreamStateTokenVersion), who);
      break;
    case 2: {
      // The cursor names the call the plaintext names (after the mark and
      // the issue time), so the fields behind it are read.
      CallId id{};
      if (rest.size() >= 25 && rest[0] == 0) std::memcpy(id.data(), rest.data() + 9, id.size());
      CallToken(Seal(rest, "tazu_rpc.call", Caller(who), crypto::kStreamCallTokenVersion), id, who);
      break;
    }
    case 3: SessionToken(text, who); break;
    case 4: {
      const auto aad = sticky::session_token_aad(Caller(who));
      const std::string sealed = sticky::seal_session_token(rest, kKey, aad);
      auto token = sticky::open_session_token(sealed, kKey, aad);
      // Exactly the plaintexts of the fixed layout open, and they round-trip.
      const bool well_formed = rest.size() >= 9 && rest.size() == 8 + 1 + 12 + 8 + size_t{rest[8]};
      Require(token.has_value() == well_formed);
      if (token) {
        Require(sticky::session_token_plaintext(*token) ==
                std::vector<uint8_t>(rest.begin(), rest.end()));
      }
      SessionToken(sealed, who);
      break;
    }
    default: Base64(text); break;
  }
  return 0;
}
