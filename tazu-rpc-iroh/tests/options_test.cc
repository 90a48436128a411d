/*
 * Checks the server's settings and the transport's error values without opening an endpoint. The
 * defaults must pass validate(), and a table of changes to them then probes both ends of the
 * accepted ranges, with one shared error for each refusal. The builder calls are checked for
 * replacing earlier hooks instead of adding to them. The last test fixes the text and class that
 * each listed kind of adapter error shows, so a change of wording has to be made here too.
 */
#include "tazu_rpc_iroh/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "tazu_rpc_iroh/adapter_error.h"

namespace tazu_rpc_iroh {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(IrohServerOptions, Defaults) {
  const IrohServerOptions o = IrohServerOptions::Default();
  // Unset means no such limit. Zero cannot be used for that, since validate() refuses it.
  EXPECT_FALSE(o.max_connections_per_endpoint.has_value());
  EXPECT_EQ(o.issuer, "iroh");
  EXPECT_EQ(o.auth, tazu_rpc::auth::AuthContext::Anonymous());
  EXPECT_EQ(o.handshake_timeout, seconds(15));
  EXPECT_EQ(o.first_stream_timeout, seconds(15));
  EXPECT_EQ(o.stream_idle_timeout, seconds(30));
  EXPECT_EQ(o.first_request_timeout, seconds(30));
  EXPECT_EQ(o.drain_timeout, seconds(10));
  EXPECT_EQ(o.policy, nullptr);
  EXPECT_EQ(o.lifecycle, nullptr);
  EXPECT_EQ(o.max_pending_handshakes, 64u);
  EXPECT_EQ(o.max_active_connections, 256u);
  // This limit can be reached well before the connection limit: 32 connections with 32 streams
  // each already make 1024.
  EXPECT_EQ(o.max_active_streams, 1024u);
  EXPECT_EQ(o.max_streams_per_connection, 32u);
  EXPECT_TRUE(o.validate().has_value());
}

// Each case changes a fresh set of valid defaults, so a refusal can come only from what that case
// changed. As the refusals all read alike, the case name is what tells a failure apart.
TEST(IrohServerOptions, ValidateRefusesEveryEmptyZeroOrOversizedSettingWithOneMessage) {
  struct Case {
    const char* name;
    // The fixed parameter type lets generic lambdas, with and without captures, share one table.
    std::function<void(IrohServerOptions&)> change;
    bool valid;
  };
  // The largest accepted value, itself included: max passes and max + 1 fails. The case names give
  // it as 2^61-1, so adding one does not wrap in 64 bits.
  const uint64_t max = kMaxAdmissionPermits;
  const std::vector<Case> cases = {
      {"one nanosecond everywhere",
       [](auto& o) {
         // The smallest positive duration is enough for every timeout, while 0 is refused for each
         // of them further down.
         o.handshake_timeout = o.first_stream_timeout = o.stream_idle_timeout =
             o.first_request_timeout = o.drain_timeout = nanoseconds(1);
       },
       true},
      {"largest limits",
       [&](auto& o) {
         o.max_pending_handshakes = o.max_active_connections = o.max_active_streams =
             o.max_streams_per_connection = max;
         // Being optional, this limit matters only in the cases that set it; where it is unset,
         // validation must still succeed.
         o.max_connections_per_endpoint = max;
       },
       true},
      {"per-endpoint 1", [](auto& o) { o.max_connections_per_endpoint = 1; }, true},
      {"empty issuer", [](auto& o) { o.issuer.clear(); }, false},
      {"handshake 0", [](auto& o) { o.handshake_timeout = nanoseconds(0); }, false},
      {"first stream 0", [](auto& o) { o.first_stream_timeout = nanoseconds(0); }, false},
      {"stream idle 0", [](auto& o) { o.stream_idle_timeout = nanoseconds(0); }, false},
      {"first request 0", [](auto& o) { o.first_request_timeout = nanoseconds(0); }, false},
      {"drain 0", [](auto& o) { o.drain_timeout = nanoseconds(0); }, false},
      {"negative drain", [](auto& o) { o.drain_timeout = nanoseconds(-1); }, false},
      {"pending handshakes 0", [](auto& o) { o.max_pending_handshakes = 0; }, false},
      {"active connections 0", [](auto& o) { o.max_active_connections = 0; }, false},
      {"per-endpoint 0", [](auto& o) { o.max_connections_per_endpoint = 0; }, false},
      {"active streams 0", [](auto& o) { o.max_active_streams = 0; }, false},
      {"streams per connection 0", [](auto& o) { o.max_streams_per_connection = 0; }, false},
      {"pending handshakes over 2^61-1", [&](auto& o) { o.max_pending_handshakes = max + 1; }, false},
      {"active connections over 2^61-1", [&](auto& o) { o.max_active_connections = max + 1; }, false},
      {"per-endpoint over 2^61-1", [&](auto& o) { o.max_connections_per_endpoint = max + 1; }, false},
      {"active streams over 2^61-1", [](auto& o) { o.max_active_streams = UINT64_MAX; }, false},
      {"streams per connection over 2^61-1",
       [&](auto& o) { o.max_streams_per_connection = max + 1; }, false},
  };
  for (const auto& c : cases) {
    IrohServerOptions o;
    c.change(o);
    auto result = o.validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      tazu_rpc::RpcError expected("ValueError",
                                  "Iroh issuer, timeouts, and admission limits must be positive");
      // The error is the same for a value above the maximum, although its text speaks only of
      // positive settings.
      EXPECT_EQ(result.error(), expected) << c.name;
    }
  }
}

TEST(IrohServerOptions, PolicyAndLifecycleAreReplaced) {
  // Does nothing, as the test compares only which hook object the options hold.
  struct Hook : IrohConnectionLifecycle {
    tazu_rpc::Result<void> opened(ConnectionIdentity&) override { return {}; }
    void closed(const ConnectionIdentity&) override {}
  };
  auto first = std::make_shared<Hook>();
  auto second = std::make_shared<Hook>();
  auto policy =
      [](const tazu_rpc::auth::identity::PeerEvidenceSet&,
         const tazu_rpc::auth::AuthContext& base) -> tazu_rpc::Result<tazu_rpc::auth::AuthContext> {
    return base;
  };
  IrohServerOptions o = IrohServerOptions().with_lifecycle(first).with_policy(policy);
  // Keeps the first policy object alive, so the second cannot be given the same address and the
  // inequality at the end means something.
  auto kept = o.policy;
  // The options are moved through the builder calls and assigned back, which must drop the earlier
  // hooks.
  o = std::move(o).with_lifecycle(second).with_policy(policy);
  EXPECT_EQ(o.lifecycle, second);
  // Only the local pointer is left, so the options kept no reference to the replaced hook.
  EXPECT_EQ(first.use_count(), 1);
  ASSERT_NE(o.policy, nullptr);
  // The same lambda was passed both times, yet the two differ, because each with_policy call makes
  // a policy object of its own.
  EXPECT_NE(o.policy, kept);
}

TEST(IrohAdapterError, DisplayTextsAndClasses) {
  struct Case {
    IrohAdapterError error;
    const char* text;
    const char* error_class;
  };
  // Most kinds put the caller's words into a fixed sentence: Timeout("Iroh handshake") reads "Iroh
  // handshake timed out". Iroh takes an operation and a cause and joins them with a colon, and
  // Authentication writes out the type and message of the RPC error it wraps.
  const std::vector<Case> cases = {
      {IrohAdapterError::InvalidTarget("no such peer"), "invalid Iroh target: no such peer",
       "invalid_target"},
      {IrohAdapterError::Timeout("Iroh handshake"), "Iroh handshake timed out", "timeout"},
      {IrohAdapterError::Cancelled("Iroh handshake"), "Iroh handshake cancelled", "cancelled"},
      {IrohAdapterError::Saturated("Iroh stream admission"),
       "Iroh stream admission rejected because the server is at capacity", "saturated"},
      {IrohAdapterError::Iroh("complete Iroh handshake", "peer refused"),
       "complete Iroh handshake: peer refused", "iroh"},
      {IrohAdapterError::Authentication(
           tazu_rpc::RpcError("PermissionError", "peer identity authentication rejected")),
       "peer authentication failed: PermissionError: peer identity authentication rejected",
       "authentication"},
      {IrohAdapterError::Join("job panicked"), "blocking TAZU serve task failed: job panicked", "join"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.ToString(), c.text);
    EXPECT_EQ(c.error.error_class(), c.error_class);
  }
}

}  // namespace
}  // namespace tazu_rpc_iroh
