// Admission over real loopback connections of the QUIC endpoint.
#include "tazu_rpc_iroh/admission.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "iroh_test_support.h"
#include "logging/log.h"
#include "tazu_rpc_iroh/reporting.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;

// A clock the tests move by hand.
struct FakeClock {
  std::shared_ptr<Clock::time_point> at = std::make_shared<Clock::time_point>(std::chrono::seconds(1000));
  tazu_rpc::admission::Now now() const {
    return [at = at] { return *at; };
  }
  void advance(Clock::duration by) const { *at += by; }
};

TEST(IrohAdmission, The65thHandshakeIsRefusedWhile64AreInProgress) {
  auto server = BindLoopback(/*incoming_queue_limit=*/128);
  // Clients on five machines: one source holds no more than a quarter of
  // the endpoint's queue.
  std::vector<std::shared_ptr<quic::Endpoint>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(BindQuietOwnLoopback(quic::SecretKey::Generate()));
  FakeClock clock;
  IrohAdmission admission{IrohServerOptions(), clock.now()};

  // Every dial's outcome, as it arrives.
  struct Dials {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<quic::Result<quic::Connection>> done;
  };
  auto dials = std::make_shared<Dials>();
  constexpr int kClients = 65;
  for (int i = 0; i < kClients; ++i) {
    clients[static_cast<size_t>(i) % clients.size()]->connect(
        server->addr(), std::string(tazu_iroh_transport::kAlpn),
        [dials](quic::Result<quic::Connection> r) {
          std::lock_guard lock(dials->mu);
          dials->done.push_back(std::move(r));
          dials->cv.notify_all();
        });
  }

  struct Held {
    tazu_rpc::admission::Place place;
    quic::Incoming incoming;
  };
  std::vector<Held> held;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    auto incoming = Wait<std::optional<quic::Incoming>>(
        [&](auto done) { server->next_incoming(std::move(done)); });
    ASSERT_TRUE(incoming && *incoming);
    // All at one instant: none has gone silent or stalled, so none gives way.
    auto place = admission.handshakes().TryJoin(
        tazu_rpc::admission::Phase::kHandshake,
        [](tazu_rpc::admission::GiveWayClass) { ADD_FAILURE() << "a fresh handshake gave way"; });
    if (place) {
      held.push_back(Held{std::move(*place), std::move(**incoming)});
    } else {
      ++refused;  // the Incoming is dropped here: refused
    }
  }
  EXPECT_EQ(held.size(), 64u);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(admission.active_handshakes(), 64u);

  // The refused client learns of it; the others are still waiting.
  {
    std::unique_lock lock(dials->mu);
    dials->cv.wait(lock, [&] { return !dials->done.empty(); });
    ASSERT_EQ(dials->done.size(), 1u);
    ASSERT_FALSE(dials->done[0].has_value());
    EXPECT_EQ(dials->done[0].error().kind(), quic::ErrorKind::kRefused);
  }

  // A handshake that ends gives its place back.
  held.pop_back();
  EXPECT_EQ(admission.active_handshakes(), 63u);
  held.clear();
  EXPECT_EQ(admission.active_handshakes(), 0u);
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
    std::optional<EndpointPermit> endpoint;
    std::optional<tazu_rpc::admission::Place> active;
  };
  // The order of the connection task: the endpoint's limit, then a place.
  auto admit = [&](quic::Endpoint& from) -> IrohResult<Admitted> {
    Pair pair = Establish(from, *server);
    auto endpoint = admission.try_endpoint(pair.server.remote_id().bytes());
    if (!endpoint) return std::unexpected(endpoint.error());
    auto active = admission.connections().TryJoin(tazu_rpc::admission::Phase::kAwaitingRequest, {});
    if (!active) return std::unexpected(IrohAdapterError::Saturated(kConnectionAdmission));
    return Admitted{std::move(pair), std::move(*endpoint), std::move(*active)};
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
  EXPECT_EQ(admission.active_connections(), 1u);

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
  EXPECT_EQ(admission.active_connections(), 0u);
}

TEST(IrohAdmission, EachKindOfUnitIsJudgedByTheDeadlinesItsOptionsGive) {
  using std::chrono::seconds;
  IrohServerOptions options;
  options.handshake_timeout = seconds(7);
  options.first_stream_timeout = seconds(11);
  options.first_request_timeout = seconds(13);
  options.stream_idle_timeout = seconds(3600);
  const auto handshake = HandshakeRules(options).deadlines;
  const auto connection = ConnectionRules(options).deadlines;
  const auto stream = StreamRules(options).deadlines;
  EXPECT_EQ(handshake.handshake, seconds(7));
  EXPECT_EQ(connection.first_request, seconds(11));
  // An idle connection ends by its QUIC idle timeout, or gives way.
  EXPECT_EQ(connection.idle, tazu_rpc::admission::Duration::max());
  EXPECT_EQ(stream.first_request, seconds(13));
  EXPECT_EQ(stream.idle, seconds(3600));
  // A request or an answer is judged by progress, however long a stream
  // may idle between requests...
  EXPECT_EQ(stream.request_progress, tazu_rpc::admission::PhaseDeadlines{}.request_progress);
  EXPECT_EQ(stream.answer_progress, tazu_rpc::admission::PhaseDeadlines{}.answer_progress);
  // ... and no single wait outlasts a shorter idle timeout.
  options.stream_idle_timeout = seconds(5);
  EXPECT_EQ(StreamRules(options).deadlines.request_progress, seconds(5));
  EXPECT_EQ(StreamRules(options).deadlines.answer_progress, seconds(5));
  // Who gives way is the policy's own, the same for every kind.
  EXPECT_EQ(StreamRules(options).shedding.stall_after, tazu_rpc::admission::Shedding{}.stall_after);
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
      : server(IrohServer::with_options(nullptr, options, clock.now())),
        connection_streams(server.admission().ConnectionStreams()),
        endpoint(BindLoopback()),
        client_endpoint(BindLoopback()),
        connection(Establish(*client_endpoint, *endpoint)) {}

  std::optional<AdmittedStream> AdmitNext(
      StreamPair& pair, tazu_rpc::runtime::CancellationToken stream_token = {},
      tazu_rpc::admission::Standing standing = tazu_rpc::admission::Standing::kIdentified) {
    pair = OpenStream(connection.client, connection.server);
    return server.admit_stream(std::move(pair.server.send), std::move(pair.server.recv),
                               *connection_streams, ConnectionIdentity{}, connection_token,
                               std::move(stream_token), standing);
  }

  FakeClock clock;
  IrohServer server;
  std::shared_ptr<tazu_rpc::admission::Places> connection_streams;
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
  EXPECT_EQ(f.server.admission().active_streams(), 1u);

  EXPECT_FALSE(f.AdmitNext(second).has_value());
  EXPECT_EQ(f.server.admission().active_streams(), 1u);
  EXPECT_EQ(f.connection_streams->occupied(), 1u);
  auto events = capture.sink().WithMessage("Iroh TAZU stream rejected at admission boundary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("operation"), "Iroh per-connection stream admission");
  ExpectResetAndStopped(second.client);

  // The refusal left the connection serving: once the first stream's task
  // ends, the next stream is admitted, and its permits are given back when
  // its task ends.
  admitted.reset();
  EXPECT_EQ(f.server.admission().active_streams(), 0u);
  auto next = f.AdmitNext(third);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(f.server.admission().active_streams(), 1u);
  next.reset();
  EXPECT_EQ(f.server.admission().active_streams(), 0u);
  EXPECT_EQ(f.connection_streams->occupied(), 0u);
}

// At the server-wide bound a stream that is not progressing gives way to a
// fresh one (its stream token is cancelled, which ends its task's waits);
// one in a call, or moving its answer, never does. The reports are the
// adapters' (BlockingRecv and BlockingSend make them as the serve loop
// reads and writes). A stream of a caller without a configured identity
// takes no configured caller's stream's place.
TEST(IrohStreamAdmission, AtTheBoundAnIdleHalfOpenOrNotReadingStreamGivesWayToAFreshOne) {
  using tazu_rpc::admission::Direction;
  using tazu_rpc::admission::Phase;
  using tazu_rpc::admission::Standing;
  struct Row {
    const char* name;
    std::function<void(StreamReport&)> report;
    bool gives_way;
    Standing held = Standing::kIdentified;
    Standing fresh = Standing::kIdentified;
  };
  const auto idle = [](StreamReport& r) {
    r.Moved(Direction::kFromPeer, 200);
    r.Enter(Phase::kSendingAnswer);
    r.Moved(Direction::kToPeer, 300);
    r.Enter(Phase::kAwaitingRequest);
  };
  const std::vector<Row> rows = {
      {"idle after its answer", idle, true},
      {"idle, a configured caller's, for an unidentified one", idle, false, Standing::kIdentified,
       Standing::kUnidentified},
      {"idle, an unidentified caller's, for another", idle, true, Standing::kUnidentified,
       Standing::kUnidentified},
      {"half a request, then nothing",
       [](StreamReport& r) {
         r.Moved(Direction::kFromPeer, 10);
         r.Enter(Phase::kReceivingRequest);
       },
       true},
      {"an answer its peer does not read",
       [](StreamReport& r) {
         r.Moved(Direction::kFromPeer, 200);
         r.Enter(Phase::kSendingAnswer);
       },
       true},
      {"in a call", [](StreamReport& r) {
         r.Moved(Direction::kFromPeer, 200);
         r.Enter(Phase::kInCall);
       },
       false},
      // Its first bytes wait for its job (the server is behind, not the
      // peer): it is spared however long that takes.
      {"not read yet", [](StreamReport& r) { r.SetBuffered(true); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IrohServerOptions options;
    options.max_active_streams = 1;
    StreamAdmissionFixture f(options);
    tazu_rpc::runtime::CancellationToken held_token;
    StreamPair held_pair, fresh_pair;
    auto held = f.AdmitNext(held_pair, held_token, row.held);
    ASSERT_TRUE(held.has_value());
    held->report->SetBuffered(false);  // its job's first read
    row.report(*held->report);
    f.clock.advance(std::chrono::seconds(2));
    // A moment later a phase without progress still counts from its start.
    auto fresh = f.AdmitNext(fresh_pair, {}, row.fresh);
    EXPECT_EQ(fresh.has_value(), row.gives_way);
    EXPECT_EQ(held_token.is_cancelled(), row.gives_way);
    EXPECT_EQ(held->report->given_way(), row.gives_way);
    if (row.gives_way) {
      EXPECT_EQ(f.server.admission().active_streams(), 1u);
    }
  }
}

}  // namespace
}  // namespace tazu_rpc_iroh
