// Stream call and state tokens: how a streamed call over HTTP lives between
// requests without any per-stream object on the server.
//
// /init hands the client two opaque texts, and every /exchange sends them
// back in the custom metadata of its input batch:
//   call token  ("tazu_rpc.call_state#b64")   made once: the output and input
//               schemas, the stream id of the access records and the budget
//               pair in force at /init;
//   state token ("tazu_rpc.stream_state#b64") made at /init and after every
//               turn that leaves the stream open: the stream state's own
//               serialised bytes (encode_state).
// Both are sealed (crypto/sealed_bytes.h) under the state's token key and
// bound to the caller: the associated data names the caller's domain and
// principal (or "anonymous") and its peer-evidence binding, so another
// caller, a changed binding or the other token kind cannot open them. Bodies
// are zstd-compressed when that is shorter; texts are padded base64.
//
// Tokens age out after state_token_ttl (a token up to 60 s from the future is
// accepted; a zero TTL turns ages off). The state keeps a bounded cache of
// opened call tokens so that an exchange usually opens only its state token,
// and a cached call needs no call token at all.
//
// Every error is a "RuntimeError", answered 400 by the stream routes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/schema.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/clocks.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/answers.h"

namespace tazu_rpc::http {

struct HttpState;

inline constexpr std::string_view kCallTokenKey = "tazu_rpc.call_state#b64";
inline constexpr std::string_view kStateTokenKey = "tazu_rpc.stream_state#b64";
inline constexpr size_t kDefaultCallCacheCapacity = 4096;

using CallId = std::array<uint8_t, 16>;

// Seconds since the UNIX epoch (0 before it): the clock of token and cache
// ages. Injectable so that ages are tested without waiting.
using WallClock = std::function<uint64_t()>;
using tazu_rpc::system_wall_clock;

// An opened call token. Immutable; shared between the cache and requests.
struct ResolvedCall {
  std::optional<uint64_t> response_budget;
  std::optional<uint64_t> ceiling_budget;
  // One-batch IPC streams of the schemas, not parsed; the input one is empty
  // for a stream without input.
  std::vector<uint8_t> output_schema_bytes;
  std::vector<uint8_t> input_schema_bytes;
  std::string stream_id;
};

// The opened calls of one HTTP state, by call_cache_key. When a new key
// arrives while the cache is full it is emptied first; an entry older than
// the TTL is dropped when it is looked up. Capacity 0 keeps nothing.
class ResolvedCallCache {
 public:
  explicit ResolvedCallCache(size_t capacity) : capacity_(capacity) {}

  void insert(const std::string& key, uint64_t now, std::shared_ptr<const ResolvedCall> call);
  // The entry, unless missing or (with a non-zero TTL) older than `ttl`
  // seconds, in which case it is removed.
  std::shared_ptr<const ResolvedCall> find(const std::string& key, uint64_t now, uint64_t ttl);
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<const ResolvedCall>>> entries_;
};

// The associated data of a token kind ("tazu_rpc.call" or "tazu_rpc.state")
// for `caller`: the label (v2/v5 when the caller has a peer-evidence
// binding, else v1/v4) and a zero byte, the identity part, the binding.
std::vector<uint8_t> token_aad(std::string_view kind, const auth::AuthContext& caller);
// The cache key of a call and its caller.
std::string call_cache_key(const CallId& call_id, const auth::AuthContext& caller);

// The stream state's serialised bytes (its guarded encode_state).
using EncodeState = std::function<Result<std::vector<uint8_t>>()>;

struct InitTokens {
  std::string call_token;
  std::string state_token;
  CallId call_id{};
};

// /init: the call token (with a fresh call id), the call put into the cache,
// and the first state token. `input` is null for a stream without input.
Result<InitTokens> build_init_tokens(const HttpState& state, const auth::AuthContext& caller,
                                     const EncodeState& encode, const arrow::SchemaPtr& output,
                                     const arrow::SchemaPtr& input, std::string_view stream_id,
                                     const ResponseBudget& budget);
// A state token for the call: encode_state's bytes, sealed.
Result<std::string> build_cursor_token(const HttpState& state, const auth::AuthContext& caller,
                                       const EncodeState& encode, const CallId& call_id);

struct UnpackedCursor {
  std::vector<uint8_t> state_bytes;
  CallId call_id{};
  uint64_t issued_at = 0;
};

// Opens a state token for `caller`.
Result<UnpackedCursor> unpack_cursor_token(const HttpState& state, const auth::AuthContext& caller,
                                           std::string_view token);
// The call of an opened state token: from the cache, else by opening the
// call token ("Missing call token in exchange request" without one), which
// must name the same call; a call opened so is cached.
Result<std::shared_ptr<const ResolvedCall>> resolve_call(const HttpState& state,
                                                         const auth::AuthContext& caller,
                                                         const UnpackedCursor& cursor,
                                                         std::optional<std::string_view> call_token);

}  // namespace tazu_rpc::http
