/*
 * Turns the state of a streamed call into sealed text tokens that the client holds, and back
 * again. build_init_tokens makes two under one random call id: a call token with the schemas,
 * stream id and budgets, and a cursor token with the changing state bytes, which
 * build_cursor_token can seal anew for the same call. On an exchange unpack_cursor_token comes
 * first, because resolve_call needs the call id it yields. resolve_call takes the fixed part from
 * a mutex-guarded cache when it can, and otherwise rebuilds it from the call token and caches it.
 */
#include "tazu_rpc/http/stream_tokens.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/rand.h>

#include "arrow/validate.h"
#include "little_endian.h"
#include "tazu_rpc/base64.h"
#include "tazu_rpc/crypto/sealed_bytes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/caller_token_aad.h"
#include "tazu_rpc/wire/writer.h"
#include "zstd_contexts.h"

namespace tazu_rpc::http {
namespace {

// Limit on what OpenToken decompresses: 64 MiB.
constexpr size_t kMaxTokenPlaintext = 67'108'864;
// How far ahead of the local clock an issue time may lie, in the clock's own unit. With now at
// 1000, a token issued at 1060 passes and one issued at 1061 is refused.
constexpr uint64_t kFutureAllowance = 60;
constexpr int kTokenZstdLevel = 3;

RpcError Malformed() { return RpcError("RuntimeError", "Malformed state token"); }

// Counterpart of ReadLengthPrefixed. A 3-byte field adds 7 bytes; an empty one adds four zero
// bytes, so it still takes its place in the layout.
void PutField(std::vector<uint8_t>& out, std::span<const uint8_t> field) {
  little_endian::Put<uint32_t>(out, static_cast<uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// A u32 length at `cursor`, then that many bytes.
Result<std::span<const uint8_t>> ReadLengthPrefixed(std::span<const uint8_t> plaintext, size_t& cursor) {
  // Subtracting from the size cannot overflow the way adding to the cursor could, but it needs
  // cursor <= size on entry. Each successful read keeps that true.
  if (plaintext.size() - cursor < 4) return errors::Fail(Malformed());
  const auto length = little_endian::Get<uint32_t>(plaintext, cursor);
  cursor += 4;
  if (plaintext.size() - cursor < length) return errors::Fail(Malformed());
  // A view into the caller's buffer, which must outlive it.
  auto field = plaintext.subspan(cursor, length);
  cursor += length;
  return field;
}

// The body is one marker byte (1 for a zstd frame, 0 for raw bytes) followed by the data. It is
// sealed with the kind and caller as associated data, then encoded as base64. OpenToken undoes
// these steps in reverse and must be given the same kind, caller and version.
std::string SealToken(const HttpState& state, std::string_view kind, const auth::AuthContext& caller,
                      const std::vector<uint8_t>& plaintext, uint8_t version) {
  // The frame is written straight after the marker byte; the body falls
  // back to the plaintext when compressing does not make it shorter.
  std::vector<uint8_t> body(1 + ZSTD_compressBound(plaintext.size()));
  ZSTD_CCtx* context = zstd_contexts::compress();
  const size_t written = context == nullptr
                             ? 0
                             : ZSTD_compressCCtx(context, body.data() + 1, body.size() - 1,
                                                 plaintext.data(), plaintext.size(), kTokenZstdLevel);
  // A tie counts as no gain: 100 bytes that compress to 100 are stored raw. A null context and a
  // zstd error take the same fallback, so failed compression does not fail the sealing.
  if (context != nullptr && !ZSTD_isError(written) && written < plaintext.size()) {
    body[0] = 1;
    body.resize(1 + written);
  } else {
    body.resize(1 + plaintext.size());
    body[0] = 0;
    std::copy(plaintext.begin(), plaintext.end(), body.begin() + 1);
  }
  const std::vector<uint8_t> aad = token_aad(kind, caller);
  const std::vector<uint8_t> sealed = crypto::seal_bytes(body, state.token_key, aad, version);
  return base64::Encode(sealed);
}

// The plaintext keeps its first eight bytes, from which issued_at is read, so later fields are
// found at their full offsets: call id at 8, the rest from 24.
struct OpenedToken {
  std::vector<uint8_t> plaintext;
  uint64_t issued_at = 0;
};

// The marker is read and the frame decompressed after open_bytes has accepted the text, so no
// decompression work is spent on a token that fails there. Success promises at least 24 bytes of
// plaintext, which the callers rely on.
Result<OpenedToken> OpenToken(const HttpState& state, std::string_view kind,
                              const auth::AuthContext& caller, std::string_view text, uint8_t version) {
  auto sealed = base64::Decode(text);
  if (!sealed) return errors::Fail(Malformed());
  const std::vector<uint8_t> aad = token_aad(kind, caller);
  auto body = crypto::open_bytes(*sealed, state.token_key, aad, version);
  if (!body) return errors::Fail("RuntimeError", "State token signature verification failed");
  if (body->empty()) return errors::Fail(Malformed());
  OpenedToken opened;
  if ((*body)[0] == 0) {
    opened.plaintext.assign(body->begin() + 1, body->end());
  } else if ((*body)[0] == 1) {
    // Streamed decompression with a hard cap: the frame's declared size is
    // the client's word.
    ZSTD_DStream* stream = zstd_contexts::decompress();
    if (!stream) return errors::Fail(Malformed());
    ZSTD_inBuffer in{body->data() + 1, body->size() - 1, 0};
    // Output goes straight into the plaintext, grown a step at a time; the
    // first step is the size the frame states, when that is plausible.
    size_t step = 16'384;
    const unsigned long long stated = ZSTD_getFrameContentSize(in.src, in.size);
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR &&
        stated <= kMaxTokenPlaintext) {
      // A frame may state a size of 0. The minimum of 1 keeps the output buffer from being empty
      // on the first pass.
      step = std::max<size_t>(static_cast<size_t>(stated), 1);
    }
    size_t size = 0;
    bool complete = false;
    bool failed = false;
    while (true) {
      // When the stated size is right, one pass is normally enough. Otherwise the vector grows by
      // 16 KiB a pass, and the bytes already written stay in front of `size`.
      opened.plaintext.resize(size + step);
      ZSTD_outBuffer out{opened.plaintext.data() + size, step, 0};
      const size_t rc = ZSTD_decompressStream(stream, &out, &in);
      if (ZSTD_isError(rc)) {
        failed = true;
        break;
      }
      // Checked after each pass, so the vector can exceed the cap by at most one 16 KiB step
      // before the token is refused.
      if (size + out.pos > kMaxTokenPlaintext) {
        failed = true;
        break;
      }
      size += out.pos;
      step = 16'384;
      if (rc == 0) {
        // zstd returns 0 once a frame is fully decoded and flushed. Bytes left after that frame
        // make the token malformed.
        complete = in.pos == in.size;
        break;
      }
      if (in.pos == in.size && out.pos < out.size) break;  // truncated frame
    }
    // Cuts off the unused part of the last step, so that the length checks of the callers see real
    // data only.
    opened.plaintext.resize(size);
    if (failed || !complete) return errors::Fail(Malformed());
  } else {
    return errors::Fail(Malformed());
  }
  // 8 bytes of issue time plus 16 of call id. Both callers copy the id from offset 8 without a
  // check of their own.
  if (opened.plaintext.size() < 24) return errors::Fail(Malformed());
  opened.issued_at = little_endian::Get<uint64_t>(opened.plaintext, 0);
  // A ttl of 0 switches off both time checks, the one for the future included.
  const uint64_t ttl = static_cast<uint64_t>(state.state_token_ttl.count());
  if (ttl != 0) {
    const uint64_t now = state.wall_clock ? state.wall_clock() : system_wall_clock();
    // Comparing before subtracting keeps the unsigned difference from wrapping. With a ttl of 3600
    // and an issue time of 1000, 4600 is still accepted and 4601 is expired.
    if (now > opened.issued_at && now - opened.issued_at > ttl) {
      return errors::Fail("RuntimeError", "State token expired");
    }
    if (opened.issued_at > now && opened.issued_at - now > kFutureAllowance) {
      return errors::Fail("RuntimeError", "State token timestamp is implausibly in the future");
    }
  }
  return opened;
}

uint64_t Now(const HttpState& state) {
  return state.wall_clock ? state.wall_clock() : system_wall_clock();
}

// Layout: issue time (8 bytes), call id (16), then the length (4) and the state bytes; hence the
// 28 in the reservation. unpack_cursor_token reads the same order.
std::vector<uint8_t> CursorPlaintext(uint64_t now, const CallId& call_id,
                                     std::span<const uint8_t> state_bytes) {
  std::vector<uint8_t> plaintext;
  plaintext.reserve(28 + state_bytes.size());
  little_endian::Put<uint64_t>(plaintext, now);
  plaintext.insert(plaintext.end(), call_id.begin(), call_id.end());
  PutField(plaintext, state_bytes);
  return plaintext;
}

}  // namespace

void ResolvedCallCache::insert(const std::string& key, uint64_t now,
                               std::shared_ptr<const ResolvedCall> call) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  // A new key in a full cache drops everything: with room for two and `a` and `b` present,
  // inserting `c` leaves `c` alone. A dropped call can be rebuilt from its call token. Overwriting
  // a present key clears nothing.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.clear();
  entries_[key] = {now, std::move(call)};
}

// The shared pointer keeps the call alive for its user even if the entry is erased or the cache
// cleared meanwhile.
std::shared_ptr<const ResolvedCall> ResolvedCallCache::find(const std::string& key, uint64_t now,
                                                            uint64_t ttl) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // A clock that has gone backwards gives age 0 instead of a huge wrapped value that would expire
  // the entry.
  const uint64_t age = now > it->second.first ? now - it->second.first : 0;
  if (ttl != 0 && now != 0 && age > ttl) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.second;
}

size_t ResolvedCallCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Sealing and opening both build their associated data here, so a label change makes outstanding
// tokens of that kind unreadable. "tazu_rpc.state" yields the labels "tazu_rpc.state.v4" and
// "tazu_rpc.state.v5".
std::vector<uint8_t> token_aad(std::string_view kind, const auth::AuthContext& caller) {
  if (kind == "tazu_rpc.call")
    return caller_token_aad("tazu_rpc.call.v1", "tazu_rpc.call.v2", caller);
  const std::string label(kind);
  return caller_token_aad(label + ".v4", label + ".v5", caller);
}

std::string call_cache_key(const CallId& call_id, const auth::AuthContext& caller) {
  // Lengths first, so that no choice of texts makes two keys collide.
  std::string key(call_id.begin(), call_id.end());
  // Domain "ab" with principal "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc". The call
  // id in front has a fixed size and needs no length.
  auto part = [&](std::string_view text) {
    key += std::to_string(text.size());
    key.push_back(':');
    key += text;
  };
  if (caller.authenticated) {
    part("authenticated");
    part(caller.domain);
    part(caller.principal);
  } else {
    part("anonymous");
  }
  if (auto binding = peer_evidence_binding(caller)) part(*binding);
  return key;
}

Result<InitTokens> build_init_tokens(const HttpState& state, const auth::AuthContext& caller,
                                     const EncodeState& encode, const arrow::SchemaPtr& output,
                                     const arrow::SchemaPtr& input, std::string_view stream_id,
                                     const ResponseBudget& budget) {
  // A schema travels as a complete IPC stream holding one empty batch.
  auto schema_stream = [](const arrow::SchemaPtr& schema) -> Result<std::vector<uint8_t>> {
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(schema));
    return wire::WriteOneBatchAs(*empty, schema);
  };
  auto call = std::make_shared<ResolvedCall>();
  TAZU_ASSIGN_OR_RETURN(call->output_schema_bytes, schema_stream(output));
  // Without an input schema the bytes stay empty and are written as a zero-length field.
  if (input) {
    TAZU_ASSIGN_OR_RETURN(call->input_schema_bytes, schema_stream(input));
  }
  call->stream_id = std::string(stream_id);
  call->response_budget = budget.response;
  call->ceiling_budget = budget.ceiling;

  InitTokens tokens;
  if (RAND_bytes(tokens.call_id.data(), static_cast<int>(tokens.call_id.size())) != 1) {
    return errors::Fail("RuntimeError", "the random source failed");
  }
  const uint64_t now = Now(state);
  std::vector<uint8_t> plaintext;
  // 52 is the fixed part: 8 for the time, 16 for the call id, three 4-byte lengths and two 8-byte
  // budgets.
  plaintext.reserve(52 + call->output_schema_bytes.size() + call->input_schema_bytes.size() +
                    stream_id.size());
  little_endian::Put<uint64_t>(plaintext, now);
  plaintext.insert(plaintext.end(), tokens.call_id.begin(), tokens.call_id.end());
  PutField(plaintext, call->output_schema_bytes);
  PutField(plaintext, call->input_schema_bytes);
  PutField(plaintext, std::span(reinterpret_cast<const uint8_t*>(stream_id.data()), stream_id.size()));
  // An absent budget is written as 0, and resolve_call reads 0 back as absent.
  little_endian::Put<uint64_t>(plaintext, budget.response.value_or(0));
  little_endian::Put<uint64_t>(plaintext, budget.ceiling.value_or(0));
  tokens.call_token =
      SealToken(state, "tazu_rpc.call", caller, plaintext, crypto::kStreamCallTokenVersion);
  // Gives up `call`, so this must follow the last use of its schema bytes. Caching here lets the
  // first exchange do without opening the call token.
  state.call_cache->insert(call_cache_key(tokens.call_id, caller), now, std::move(call));
  TAZU_ASSIGN_OR_RETURN(tokens.state_token, build_cursor_token(state, caller, encode, tokens.call_id));
  return tokens;
}

Result<std::string> build_cursor_token(const HttpState& state, const auth::AuthContext& caller,
                                       const EncodeState& encode, const CallId& call_id) {
  // The encoder runs before anything is sealed, and its error is returned as it is.
  TAZU_ASSIGN_OR_RETURN(std::vector<uint8_t> state_bytes, encode());
  return SealToken(state, "tazu_rpc.state", caller, CursorPlaintext(Now(state), call_id, state_bytes),
                   crypto::kStreamStateTokenVersion);
}

Result<UnpackedCursor> unpack_cursor_token(const HttpState& state, const auth::AuthContext& caller,
                                           std::string_view token) {
  TAZU_ASSIGN_OR_RETURN(OpenedToken opened, OpenToken(state, "tazu_rpc.state", caller, token,
                                                      crypto::kStreamStateTokenVersion));
  UnpackedCursor cursor;
  cursor.issued_at = opened.issued_at;
  std::memcpy(cursor.call_id.data(), opened.plaintext.data() + 8, 16);
  size_t at = 24;
  TAZU_ASSIGN_OR_RETURN(auto bytes, ReadLengthPrefixed(opened.plaintext, at));
  // The state field must end exactly at the end of the plaintext; trailing bytes are refused.
  if (at != opened.plaintext.size()) return errors::Fail(Malformed());
  cursor.state_bytes.assign(bytes.begin(), bytes.end());
  return cursor;
}

Result<std::shared_ptr<const ResolvedCall>> resolve_call(const HttpState& state,
                                                         const auth::AuthContext& caller,
                                                         const UnpackedCursor& cursor,
                                                         std::optional<std::string_view> call_token) {
  const std::string key = call_cache_key(cursor.call_id, caller);
  const uint64_t ttl = static_cast<uint64_t>(state.state_token_ttl.count());
  // On a hit the call token is not looked at, even if one was sent. The key includes the caller,
  // so an entry cached for one identity is not found under another.
  if (auto cached = state.call_cache->find(key, Now(state), ttl)) return cached;
  if (!call_token) return errors::Fail("RuntimeError", "Missing call token in exchange request");
  TAZU_ASSIGN_OR_RETURN(OpenedToken opened, OpenToken(state, "tazu_rpc.call", caller, *call_token,
                                                      crypto::kStreamCallTokenVersion));
  std::span<const uint8_t> plaintext = opened.plaintext;
  CallId call_id{};
  std::memcpy(call_id.data(), plaintext.data() + 8, 16);
  size_t at = 24;
  auto call = std::make_shared<ResolvedCall>();
  TAZU_ASSIGN_OR_RETURN(auto output, ReadLengthPrefixed(plaintext, at));
  TAZU_ASSIGN_OR_RETURN(auto input, ReadLengthPrefixed(plaintext, at));
  TAZU_ASSIGN_OR_RETURN(auto stream_id, ReadLengthPrefixed(plaintext, at));
  // Exactly the two 8-byte budgets must remain, which also makes the two reads below stay in
  // bounds.
  if (plaintext.size() - at != 16) return errors::Fail(Malformed());
  const std::string_view id_text(reinterpret_cast<const char*>(stream_id.data()), stream_id.size());
  if (!arrow::IsValidUtf8(stream_id.data(), stream_id.size())) return errors::Fail(Malformed());
  // Both tokens may be valid and yet belong to different calls of one caller. Without this check a
  // cursor could be paired with another call's schemas and cached under the wrong key.
  if (call_id != cursor.call_id) return errors::Fail(Malformed());
  call->output_schema_bytes.assign(output.begin(), output.end());
  call->input_schema_bytes.assign(input.begin(), input.end());
  call->stream_id = std::string(id_text);
  const uint64_t response = little_endian::Get<uint64_t>(plaintext, at);
  const uint64_t ceiling = little_endian::Get<uint64_t>(plaintext, at + 8);
  if (response != 0) call->response_budget = response;
  if (ceiling != 0) call->ceiling_budget = ceiling;
  // The entry's age counts from this insertion, not from the issue time of the token.
  state.call_cache->insert(key, Now(state), call);
  return std::shared_ptr<const ResolvedCall>(std::move(call));
}

}  // namespace tazu_rpc::http
