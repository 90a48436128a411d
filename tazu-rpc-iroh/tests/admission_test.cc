// Admission over real loopback connections of the QUIC endpoint.
#include "tazu_rpc_iroh/admission.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "iroh_test_support.h"
#include "logging/log.h"
#include "tazu_rpc_iroh/reporting.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;

TEST(IrohAdmission, The65thHandshakeIsRefusedWhile64AreInProgress) {
  auto server = BindLoopback(/*incoming_queue_limit=*/128);
  auto client = BindLoopback();
  IrohAdmission admission{IrohServerOptions()};
  const Clock::time_point t0 = Clock::now();

  // Every dial's outcome, as it arrives.
  struct Dials {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<quic::Result<quic::Connection>> done;
  };
  auto dials = std::make_shared<Dials>();
  constexpr int kClients = 65;
  for (int i = 0; i < kClients; ++i) {
    client->connect(server->addr(), std::string(tazu_iroh_transport::kAlpn),
                    [dials](quic::Result<quic::Connection> r) {
                      std::lock_guard lock(dials->mu);
                      dials->done.push_back(std::move(r));
                      dials->cv.notify_all();
                    });
  }

  struct Held {
    HandshakePlace place;
    quic::Incoming incoming;
  };
  std::vector<Held> held;
  std::optional<IrohAdapterError> refusal;
  for (int i = 0; i < kClients; ++i) {
    auto incoming = Wait<std::optional<quic::Incoming>>(
        [&](auto done) { server->next_incoming(std::move(done)); });
    ASSERT_TRUE(incoming && *incoming);
    // All at one instant: none has stalled, so none is displaced.
    auto permit = admission.try_pending(t0, [] { ADD_FAILURE() << "a fresh handshake was displaced"; });
    if (permit) {
      held.push_back(Held{std::move(*permit), std::move(**incoming)});
    } else {
      refusal = permit.error();  // the Incoming is dropped here: refused
    }
  }
  EXPECT_EQ(held.size(), 64u);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->kind(), IrohAdapterError::Kind::kSaturated);
  EXPECT_EQ(refusal->operation(), "Iroh handshake admission");
  EXPECT_EQ(admission.available_handshakes(), 0u);

  // The refused client learns of it; the others are still waiting.
  {
    std::unique_lock lock(dials->mu);
    dials->cv.wait(lock, [&] { return !dials->done.empty(); });
    ASSERT_EQ(dials->done.size(), 1u);
    ASSERT_FALSE(dials->done[0].has_value());
    EXPECT_EQ(dials->done[0].error().kind(), quic::ErrorKind::kRefused);
  }

  // A handshake that ends gives its permit back.
  held.pop_back();
  EXPECT_EQ(admission.available_handshakes(), 1u);
  EXPECT_TRUE(admission.try_pending(t0, [] {}).has_value());
  EXPECT_EQ(admission.available_handshakes(), 1u);
  held.clear();
  EXPECT_EQ(admission.available_handshakes(), 64u);
}

TEST(IrohAdmission, PerEndpointLimitCountsConnectionsOfOneEndpointAndLeavesNoEntry) {
  auto server = BindLoopback();
  auto client = BindLoopback();
  auto other_client = BindLoopback();
  IrohServerOptions options;
  options.max_connections_per_endpoint = 1;
  IrohAdmission admission{options};
  const std::string key = client->id().ToHex();

  struct Admitted {
    Pair connection;
    std::optional<ConnectionPlace> active;
    std::optional<EndpointPermit> endpoint;
  };
  auto admit = [&](quic::Endpoint& from) -> IrohResult<Admitted> {
    Pair pair = Establish(from, *server);
    auto active = admission.try_active([] {});
    if (!active) return std::unexpected(active.error());
    auto endpoint = admission.try_endpoint(pair.server.remote_id().bytes());
    if (!endpoint) return std::unexpected(endpoint.error());  // `active` goes back here
    return Admitted{std::move(pair), std::move(*active), std::move(*endpoint)};
  };

  auto first = admit(*client);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->endpoint.has_value());
  EXPECT_EQ(admission.endpoint_connections(key), 1u);

  auto second = admit(*client);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), IrohAdapterError::Kind::kSaturated);
  EXPECT_EQ(second.error().operation(), "Iroh per-endpoint connection admission");
  EXPECT_EQ(admission.endpoint_connections(key), 1u);
  EXPECT_EQ(admission.available_connections(), 255u);

  // Another endpoint has its own count.
  auto elsewhere = admit(*other_client);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(admission.endpoint_entries(), 2u);

  // Once the first connection ends, the endpoint is admitted again.
  first->connection.server.close(0, "");
  first.value() = Admitted{};
  EXPECT_EQ(admission.endpoint_connections(key), 0u);
  auto third = admit(*client);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(admission.endpoint_connections(key), 1u);

  third.value() = Admitted{};
  elsewhere.value() = Admitted{};
  EXPECT_EQ(admission.endpoint_entries(), 0u);
  EXPECT_EQ(admission.available_connections(), 256u);
}

TEST(IrohAdmission, AtTheConnectionLimitANewcomerTakesThePlaceOfTheOldestWithoutAStream) {
  IrohServerOptions options;
  options.max_active_connections = 3;
  IrohAdmission admission{options};
  std::vector<int> displaced;
  auto place = [&](int n) {
    auto active = admission.try_active([&displaced, n] { displaced.push_back(n); });
    EXPECT_TRUE(active.has_value()) << n;
    return std::move(*active);
  };
  ConnectionPlace first = place(1), second = place(2), third = place(3);
  EXPECT_EQ(admission.available_connections(), 0u);
  // The first has opened a stream: never displaced. The second is the oldest
  // without one.
  ASSERT_TRUE(first.claim());
  ConnectionPlace fourth = place(4);
  EXPECT_EQ(displaced, std::vector<int>{2});
  EXPECT_FALSE(second.claim());
  // Its own end gives back nothing that is no longer its.
  second.release();
  EXPECT_EQ(admission.available_connections(), 0u);
  ConnectionPlace fifth = place(5);
  EXPECT_EQ(displaced, (std::vector<int>{2, 3}));
  // With every place claimed, a newcomer is refused and nobody is told.
  ASSERT_TRUE(fourth.claim());
  ASSERT_TRUE(fifth.claim());
  EXPECT_TRUE(first.claim());
  auto refused =
      admission.try_active([] { ADD_FAILURE() << "a refused newcomer was told it lost a place"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IrohAdapterError::Kind::kSaturated);
  EXPECT_EQ(refused.error().operation(), "Iroh connection admission");
  EXPECT_EQ(displaced, (std::vector<int>{2, 3}));
  // A place given back, claimed or not, is free for the next, which displaces
  // nobody.
  first.release();
  ConnectionPlace sixth = place(6);
  { ConnectionPlace seventh = std::move(sixth); }
  EXPECT_EQ(admission.available_connections(), 1u);
  ConnectionPlace eighth = place(8);
  EXPECT_EQ(displaced, (std::vector<int>{2, 3}));
  EXPECT_EQ(admission.available_connections(), 0u);
}

TEST(IrohAdmission, AtTheHandshakeLimitANewAttemptTakesThePlaceOfTheOldestStalledHandshakeOnly) {
  using std::chrono::milliseconds;
  IrohServerOptions options;
  options.max_pending_handshakes = 3;
  IrohAdmission admission{options};
  const Clock::time_point t0{};
  std::vector<int> displaced;
  auto pending = [&](int n, Clock::time_point now) {
    return admission.try_pending(now, [&displaced, n] { displaced.push_back(n); });
  };
  auto place = [&](int n, Clock::time_point now) {
    auto held = pending(n, now);
    EXPECT_TRUE(held.has_value()) << n;
    return held ? std::move(*held) : HandshakePlace();
  };
  HandshakePlace first = place(1, t0);
  HandshakePlace second = place(2, t0 + milliseconds(300));
  HandshakePlace third = place(3, t0 + milliseconds(600));
  EXPECT_EQ(admission.available_handshakes(), 0u);

  struct Case {
    int attempt;
    int at_ms;
    bool admitted;
    std::vector<int> displaced_so_far;
  };
  const Case cases[] = {
      {4, 999, false, {}},        // the oldest is still within its grace
      {5, 1000, true, {1}},       // now it has stalled: its place is taken
      {6, 1200, false, {1}},      // the next oldest (started at 300) has not
      {7, 1300, true, {1, 2}},
  };
  std::vector<HandshakePlace> newcomers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    auto held = pending(c.attempt, t0 + milliseconds(c.at_ms));
    ASSERT_EQ(held.has_value(), c.admitted);
    if (held) {
      newcomers.push_back(std::move(*held));
    } else {
      EXPECT_EQ(held.error().kind(), IrohAdapterError::Kind::kSaturated);
      EXPECT_EQ(held.error().operation(), "Iroh handshake admission");
    }
    EXPECT_EQ(displaced, c.displaced_so_far);
  }
  // A displaced handshake's end gives back nothing that is no longer its;
  // one that finishes gives its place back, and the next takes it without
  // displacing anybody.
  first.release();
  second.release();
  EXPECT_EQ(admission.available_handshakes(), 0u);
  third.release();
  EXPECT_EQ(admission.available_handshakes(), 1u);
  HandshakePlace eighth = place(8, t0 + milliseconds(5000));
  EXPECT_EQ(displaced, (std::vector<int>{1, 2}));
  newcomers.clear();
  { HandshakePlace moved = std::move(eighth); }
  EXPECT_EQ(admission.available_handshakes(), 3u);
}

TEST(IrohAdmission, WithoutPerEndpointLimitNoEntryIsEverMade) {
  auto server = BindLoopback();
  auto client = BindLoopback();
  IrohAdmission admission{IrohServerOptions()};
  std::vector<Pair> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(Establish(*client, *server));
    auto endpoint = admission.try_endpoint(connections.back().server.remote_id().bytes());
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_FALSE(endpoint->has_value());
    EXPECT_EQ(admission.endpoint_entries(), 0u);
  }
}

// A server whose streams the tests admit by hand, as the connection task
// does.
struct StreamAdmissionFixture {
  explicit StreamAdmissionFixture(IrohServerOptions options)
      : server(IrohServer::with_options(nullptr, options)),
        connection_streams(AdmissionSemaphore::New(options.max_streams_per_connection)),
        endpoint(BindLoopback()),
        client_endpoint(BindLoopback()),
        connection(Establish(*client_endpoint, *endpoint)) {}

  std::optional<AdmittedStream> AdmitNext(StreamPair& pair) {
    pair = OpenStream(connection.client, connection.server);
    return server.admit_stream(std::move(pair.server.send), std::move(pair.server.recv),
                               *connection_streams, ConnectionIdentity{}, connection_token,
                               connection_token.child());
  }

  IrohServer server;
  std::shared_ptr<AdmissionSemaphore> connection_streams;
  tazu_rpc::runtime::CancellationToken connection_token;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Endpoint> client_endpoint;
  Pair connection;
};

// The client's view of a refused stream: its reads fail with a reset of
// code 0, and its writes, once the stop arrived, with a stop of code 0.
void ExpectResetAndStopped(quic::BiStream& client) {
  std::vector<uint8_t> buf(16);
  auto read = ReadSome(client.recv, buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), quic::ErrorKind::kReset);
  EXPECT_EQ(read.error().code(), 0u);
  for (;;) {
    auto written = WriteSome(client.send, buf);
    if (written) continue;
    EXPECT_EQ(written.error().kind(), quic::ErrorKind::kStopped);
    EXPECT_EQ(written.error().code(), 0u);
    break;
  }
}

TEST(IrohStreamAdmission, BothLimitsSpentReportsTheServerWideOperation) {
  IrohServerOptions options;
  options.max_active_streams = 1;
  options.max_streams_per_connection = 1;
  StreamAdmissionFixture f(options);
  logging::ScopedCapture capture;

  StreamPair first, second;
  auto admitted = f.AdmitNext(first);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(f.AdmitNext(second).has_value());

  auto events = capture.sink().WithMessage("Iroh TAZU stream rejected at admission boundary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::kWarn);
  EXPECT_EQ(events[0].target, "tazu_rpc_iroh.server");
  ASSERT_NE(events[0].field("error_class"), nullptr);
  EXPECT_EQ(*events[0].field("error_class"), "saturated");
  ASSERT_NE(events[0].field("operation"), nullptr);
  EXPECT_EQ(*events[0].field("operation"), "Iroh stream admission");
  ExpectResetAndStopped(second.client);
}

TEST(IrohStreamAdmission, OnlyTheConnectionsLimitSpentGivesTheServerWidePermitBackAtOnce) {
  IrohServerOptions options;
  options.max_active_streams = 4;
  options.max_streams_per_connection = 1;
  StreamAdmissionFixture f(options);
  logging::ScopedCapture capture;

  StreamPair first, second, third;
  auto admitted = f.AdmitNext(first);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(f.server.admission().available_streams(), 3u);

  EXPECT_FALSE(f.AdmitNext(second).has_value());
  EXPECT_EQ(f.server.admission().available_streams(), 3u);
  EXPECT_EQ(f.connection_streams->available(), 0u);
  auto events = capture.sink().WithMessage("Iroh TAZU stream rejected at admission boundary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("operation"), "Iroh per-connection stream admission");
  ExpectResetAndStopped(second.client);

  // The refusal left the connection serving: once the first stream's task
  // ends, the next stream is admitted, and its permits are given back when
  // its task ends.
  admitted.reset();
  EXPECT_EQ(f.server.admission().available_streams(), 4u);
  auto next = f.AdmitNext(third);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(f.server.admission().available_streams(), 3u);
  next.reset();
  EXPECT_EQ(f.server.admission().available_streams(), 4u);
  EXPECT_EQ(f.connection_streams->available(), 1u);
}

}  // namespace
}  // namespace tazu_rpc_iroh
