// Stream call and state tokens: who can open them, their ages on an injected
// clock, malformed forms, and the resolved-call cache.
#include "tazu_rpc/http/stream_tokens.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include "tazu_rpc/base64.h"
#include "tazu_rpc/crypto/sealed_bytes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;

// Seconds, as the wall clock reports them. It is large enough that the negative offsets used below
// never take the unsigned clock under zero.
constexpr uint64_t kStart = 1'700'000'000;

// An empty binding adds no claim at all, so Caller("alice") and Caller("alice", "b1") differ only
// by the presence of that claim.
auth::AuthContext Caller(std::string principal, std::string binding = "") {
  auth::AuthContext context;
  context.domain = "bearer";
  context.principal = std::move(principal);
  context.authenticated = true;
  if (!binding.empty()) context.claims["peer_evidence_binding"] = binding;
  return context;
}

// The states made here share one key and one clock, but each starts with its own empty call cache.
// A second Make() therefore opens tokens from the first while knowing none of its calls, which
// forces resolve_call to use the call token.
class StreamTokensTest : public ::testing::Test {
 protected:
  // The clock callback captures the fixture, so a state must not be used after the test object is
  // gone.
  std::shared_ptr<const HttpState> Make(std::chrono::seconds ttl = 300s, size_t capacity = 4096) {
    auto state = HttpStateBuilder()
                     .server(server::RpcServerBuilder::New("srv").build())
                     .token_key(key_)
                     .state_token_ttl(ttl)
                     .call_cache_capacity(capacity)
                     .wall_clock([this] { return now_.load(); })
                     .build();
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed build is only
    // recorded here.
    EXPECT_TRUE(state.has_value());
    return *state;
  }

  // The callback owns a copy of the bytes and hands out a fresh copy on each run, so it does not
  // depend on the caller's vector.
  static EncodeState Bytes(std::vector<uint8_t> bytes) {
    return [bytes] { return Result<std::vector<uint8_t>>(bytes); };
  }

  // Besides returning both tokens, this leaves the new call in the state's cache; tests that
  // resolve without a call token rely on that. Each run starts a distinct call even though the
  // stream id is fixed.
  InitTokens Init(const HttpState& state, const auth::AuthContext& caller,
                  ResponseBudget budget = {}, std::vector<uint8_t> state_bytes = {1, 2, 3}) {
    auto tokens = build_init_tokens(state, caller, Bytes(state_bytes),
                                    arrow::schema({arrow::field("v", arrow::int64())}), nullptr,
                                    "0123456789abcdef0123456789abcdef", budget);
    EXPECT_TRUE(tokens.has_value()) << tokens.error().ToString();
    return *tokens;
  }

  // A token sealed with the state's key around a hand-made body.
  std::string Seal(std::vector<uint8_t> body, std::string_view kind, const auth::AuthContext& caller,
                   uint8_t version = crypto::kStreamStateTokenVersion) {
    // Sealing with the real key and associated data gets a bad body past authentication, so a
    // rejection comes from the body parser and not from the signature check.
    return base64::Encode(crypto::seal_bytes(body, key_, token_aad(kind, caller), version));
  }

  // Lays out the issue time (8 bytes), sixteen filler bytes, the state length (4 bytes), then the
  // state. The leading flag byte is not included; callers insert it. Trailing bytes are left out
  // of the length, so the declared size and the real size disagree.
  static std::vector<uint8_t> CursorPlaintext(uint64_t issued_at, std::vector<uint8_t> state_bytes,
                                              size_t trailing = 0) {
    std::vector<uint8_t> out;
    // Least significant byte first: 1'700'000'000 is 0x6553F100 and is written as 00 F1 53 65 00
    // 00 00 00.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(issued_at >> (8 * i)));
    out.insert(out.end(), 16, 7);
    const uint32_t length = static_cast<uint32_t>(state_bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), state_bytes.begin(), state_bytes.end());
    out.insert(out.end(), trailing, 0);
    return out;
  }

  // Folds success into "ok" so that tables can hold passing and failing outcomes in one string
  // column.
  static std::string ErrorOf(const Result<UnpackedCursor>& r) {
    return r ? "ok" : r.error().message;
  }

  std::array<uint8_t, 32> key_{9, 9, 9};
  // States read this on each clock call, so assigning it moves time for those already built.
  std::atomic<uint64_t> now_{kStart};
};

TEST_F(StreamTokensTest, OnlyTheSameCallerOpensTheTokens) {
  auto state = Make();
  const auth::AuthContext alice = Caller("alice");
  InitTokens tokens = Init(*state, alice);
  auto opened = unpack_cursor_token(*state, alice, tokens.state_token);
  ASSERT_TRUE(opened.has_value()) << opened.error().ToString();
  EXPECT_EQ(opened->state_bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(opened->call_id, tokens.call_id);
  EXPECT_EQ(opened->issued_at, kStart);

  // One caller without authentication, one with another principal, and one with the same principal
  // plus a binding.
  const auth::AuthContext others[] = {auth::AuthContext::Anonymous(), Caller("bob"),
                                      Caller("alice", "b1")};
  for (const auto& other : others) {
    EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, other, tokens.state_token)), "State token signature verification failed")
        << other.principal;
  }
  // An anonymous caller's tokens do not open for an authenticated one; a
  // caller that loses its binding cannot open tokens made with it.
  InitTokens anonymous = Init(*state, auth::AuthContext::Anonymous());
  EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, alice, anonymous.state_token)),
            "State token signature verification failed");
  InitTokens bound = Init(*state, Caller("alice", "b1"));
  EXPECT_TRUE(unpack_cursor_token(*state, Caller("alice", "b1"), bound.state_token).has_value());
  EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, alice, bound.state_token)),
            "State token signature verification failed");
  // The kinds do not stand in for each other.
  EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, alice, tokens.call_token)),
            "State token signature verification failed");
  auto fresh = Make();  // another process's key (same key here, empty cache)
  // The state token is passed where the call token belongs. The first state would not do here, as
  // its cache already holds this call.
  auto as_call = resolve_call(*fresh, alice, *opened, tokens.state_token);
  ASSERT_FALSE(as_call.has_value());
  EXPECT_EQ(as_call.error().message, "State token signature verification failed");
  EXPECT_EQ(as_call.error().error_type, "RuntimeError");
}

TEST_F(StreamTokensTest, AgesOnTheInjectedClock) {
  auto state = Make();
  const auth::AuthContext alice = Caller("alice");
  InitTokens tokens = Init(*state, alice);
  // Both limits are inclusive: an age equal to the 300 second TTL passes and 301 fails, while a
  // token 60 seconds ahead of the clock passes and 61 fails.
  const struct {
    int64_t offset;
    const char* outcome;
  } cases[] = {
      {300, "ok"},
      {301, "State token expired"},
      {-60, "ok"},
      {-61, "State token timestamp is implausibly in the future"},
  };
  for (const auto& c : cases) {
    // The sum is done in signed arithmetic so that negative offsets move the clock back before it
    // returns to unsigned.
    now_ = static_cast<uint64_t>(static_cast<int64_t>(kStart) + c.offset);
    EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, alice, tokens.state_token)), c.outcome) << c.offset;
  }
  // A zero TTL turns ages off, for tokens and cache entries alike.
  now_ = kStart;
  auto ageless = Make(0s);
  InitTokens kept = Init(*ageless, alice);
  now_ = kStart + 1'000'000;
  auto opened = unpack_cursor_token(*ageless, alice, kept.state_token);
  ASSERT_TRUE(opened.has_value());
  // With no call token this can succeed only from the cache, which shows that the entry outlived
  // the clock jump.
  EXPECT_TRUE(resolve_call(*ageless, alice, *opened, std::nullopt).has_value());
  // The token is now far in the future, well past the 60 second allowance, so a zero TTL must
  // switch off that check too.
  now_ = kStart - 1'000'000;
  EXPECT_TRUE(unpack_cursor_token(*ageless, alice, kept.state_token).has_value());
}

TEST_F(StreamTokensTest, MalformedForms) {
  auto state = Make();
  const auth::AuthContext alice = Caller("alice");
  // The well-formed baseline: flag 0, a 28 byte header and one state byte, 30 bytes in total.
  std::vector<uint8_t> flag0 = CursorPlaintext(kStart, {5});
  flag0.insert(flag0.begin(), 0);
  // The length field says 1 but two bytes follow it.
  std::vector<uint8_t> trailing = CursorPlaintext(kStart, {5}, 1);
  trailing.insert(trailing.begin(), 0);
  std::vector<uint8_t> short_plaintext{0, 1, 2, 3};
  std::vector<uint8_t> unknown_flag = CursorPlaintext(kStart, {5});
  unknown_flag.insert(unknown_flag.begin(), 2);
  // A zstd frame that expands past 64 MiB.
  std::vector<uint8_t> huge((64u << 20) + 1, 0);
  // The buffer gets the worst-case size first and is then cut to the length that ZSTD_compress
  // returns. The flag 1, marking a compressed body, goes in afterwards so that it stays outside
  // the frame.
  std::vector<uint8_t> bomb(ZSTD_compressBound(huge.size()));
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), huge.data(), huge.size(), 1));
  bomb.insert(bomb.begin(), 1);
  // This must open first: it proves that the key, kind and caller are right, so each failure below
  // is due to its own defect.
  std::string good = Seal(flag0, "tazu_rpc.state", alice);
  ASSERT_TRUE(unpack_cursor_token(*state, alice, good).has_value());
  // Two of the cases edit the text around the padding and would test nothing if the encoding ended
  // without any.
  ASSERT_EQ(good.back(), '=');
  const std::string unpadded = good.substr(0, good.size() - 1);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "!!!!"},
      {"missing padding", unpadded},
      {"trailing bits",
       [&] {
         // The last symbol before the padding gains a bit the bytes drop.
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         std::string t = good;
         const size_t last = t.find_last_not_of('=');
         // In a padded encoding the last symbol's low bits are unused and zero, so its index is a
         // multiple of 4 or 16. Adding one, such as 'A' to 'B', changes only a dropped bit and
         // cannot run off the alphabet. The decoded bytes stay the same, so only a strict decoder
         // refuses the text.
         t[last] = alphabet[alphabet.find(t[last]) + 1];
         return t;
       }()},
      {"empty body", Seal({}, "tazu_rpc.state", alice)},
      {"unknown flag", Seal(unknown_flag, "tazu_rpc.state", alice)},
      {"zstd past 64 MiB", Seal(bomb, "tazu_rpc.state", alice)},
      {"plaintext under 24 bytes", Seal(short_plaintext, "tazu_rpc.state", alice)},
      {"one trailing byte", Seal(trailing, "tazu_rpc.state", alice)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(unpack_cursor_token(*state, alice, c.text)), "Malformed state token") << c.name;
  }
  // A state token for one call and a call token of another.
  InitTokens first = Init(*state, alice);
  InitTokens second = Init(*state, alice);
  auto empty_cache = Make();
  auto cursor = unpack_cursor_token(*empty_cache, alice, first.state_token);
  ASSERT_TRUE(cursor.has_value());
  // Each token is authentic for this caller; only the pairing is wrong. The empty cache matters,
  // since a cached first call could be resolved without comparing the two.
  auto mixed = resolve_call(*empty_cache, alice, *cursor, second.call_token);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, "Malformed state token");
}

TEST_F(StreamTokensTest, BodiesBudgetsAndSchemas) {
  auto state = Make();
  const auth::AuthContext alice = Caller("alice");
  // A few state bytes stay raw (flag 0); many repetitive ones are compressed.
  auto flag_of = [&](const std::string& token) {
    auto sealed = *base64::Decode(token);
    auto body = *crypto::open_bytes(sealed, key_, token_aad("tazu_rpc.state", alice),
                                    crypto::kStreamStateTokenVersion);
    return body[0];
  };
  EXPECT_EQ(flag_of(Init(*state, alice).state_token), 0);
  InitTokens large = Init(*state, alice, {}, std::vector<uint8_t>(100'000, 'x'));
  EXPECT_EQ(flag_of(large.state_token), 1);
  auto opened = unpack_cursor_token(*state, alice, large.state_token);
  ASSERT_TRUE(opened.has_value());
  // The full size comes back, so the compressed path restores the state on opening.
  EXPECT_EQ(opened->state_bytes.size(), 100'000u);

  // Through the call token (an empty cache): no input schema, budgets kept
  // and absent ones read back absent.
  InitTokens with_budget = Init(*state, alice, {.response = 70'000, .ceiling = std::nullopt});
  auto other = Make();
  auto cursor = unpack_cursor_token(*other, alice, with_budget.state_token);
  ASSERT_TRUE(cursor.has_value());
  // This state never saw the call, so the fields checked below can come only from the call token.
  auto call = resolve_call(*other, alice, *cursor, with_budget.call_token);
  ASSERT_TRUE(call.has_value()) << call.error().ToString();
  EXPECT_EQ((*call)->response_budget, 70'000u);
  // An absent budget must stay distinct from a budget of zero.
  EXPECT_EQ((*call)->ceiling_budget, std::nullopt);
  EXPECT_TRUE((*call)->input_schema_bytes.empty());
  EXPECT_FALSE((*call)->output_schema_bytes.empty());
  EXPECT_EQ((*call)->stream_id, "0123456789abcdef0123456789abcdef");
}

TEST_F(StreamTokensTest, ResolvedCallCache) {
  // Room for two calls, so that the third one arrives at a full cache.
  auto state = Make(300s, 2);
  const auth::AuthContext alice = Caller("alice");
  InitTokens tokens = Init(*state, alice);
  auto cursor = *unpack_cursor_token(*state, alice, tokens.state_token);
  // Cached: no call token needed, and the cache is per caller.
  EXPECT_TRUE(resolve_call(*state, alice, cursor, std::nullopt).has_value());
  // Bob misses alice's entry and has no call token to fall back on, hence "missing" and not a
  // signature error.
  EXPECT_EQ(resolve_call(*state, Caller("bob"), cursor, std::nullopt).error().message,
            "Missing call token in exchange request");
  // Expired entries are dropped when looked up.
  now_ = kStart + 301;
  // The cursor was unpacked earlier, so only the age of the cache entry counts here. This lookup
  // also empties the cache, which the next steps need: had the entry stayed, b would have arrived
  // at capacity and wiped a.
  EXPECT_EQ(resolve_call(*state, alice, cursor, std::nullopt).error().message,
            "Missing call token in exchange request");
  // A new call arriving at capacity clears the cache.
  now_ = kStart;
  InitTokens a = Init(*state, alice);
  InitTokens b = Init(*state, alice);
  auto cursor_a = *unpack_cursor_token(*state, alice, a.state_token);
  // Confirms that a is still cached with b beside it, so the miss after c is caused by c alone.
  EXPECT_TRUE(resolve_call(*state, alice, cursor_a, std::nullopt).has_value());
  InitTokens c = Init(*state, alice);
  EXPECT_EQ(resolve_call(*state, alice, cursor_a, std::nullopt).error().message,
            "Missing call token in exchange request");
  // With the call token the call resolves again and is cached anew.
  EXPECT_TRUE(resolve_call(*state, alice, cursor_a, a.call_token).has_value());
  EXPECT_TRUE(resolve_call(*state, alice, cursor_a, std::nullopt).has_value());
  (void)b;
  (void)c;
}

}  // namespace
}  // namespace tazu_rpc::http
