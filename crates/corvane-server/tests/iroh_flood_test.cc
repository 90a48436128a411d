// The peer-to-peer gateway at its connection limit: while the Go peer floods
// it with connections that open no stream, each dialled with a fresh key
// and dialled again once closed, an honest peer still gets its session and
// its query served, a connection holding a session keeps it, and the ends
// of the flood's connections are logged once per burst; keys the gateway
// does not know, refused or let in for its public targets, never cost an
// authorized connection its place, nor, at the handshake limit, an
// authorized dial its turn; and idle connections without a session give
// way to newcomers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iroh_gateway_support.h"
#include "logging/log.h"
#include "process_driver.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc_iroh/reporting.h"

namespace corvane_server::iroh_testing {
namespace {

using service::testing::ParamBatch;
using testing::ChildProcess;

const std::string kGoPeer = QUIC_GO_PEER;

// A session on "main" over `connection` and a statement run in it: the
// session's id, or the first error.
tazu_rpc::Result<std::string> SessionWithAQuery(quic::Connection& connection, const std::string& table = "t") {
  auto session = OpenSession(connection, "main");
  if (!session) return session;
  auto statement = Call(connection, "new_statement", ParamBatch({{"session_id", *session}}));
  if (!statement) return std::unexpected(statement.error());
  const std::string id = InnerText(*statement, "statement_id");
  auto set = Call(
      connection, "set_sql_query",
      ParamBatch({{"session_id", *session}, {"statement_id", id}, {"sql", "CREATE TABLE " + table + " (x INTEGER)"}}));
  if (!set) return std::unexpected(set.error());
  auto done = Call(connection, "execute_update",
                   ParamBatch({{"session_id", *session}, {"statement_id", id}}));
  if (!done) return std::unexpected(done.error());
  return session;
}

// The connection-ended events by class: the ends they stand for, and in how
// many lines.
struct Ended {
  uint64_t count = 0;
  size_t lines = 0;
};
std::map<std::string, Ended> EndedByClass(const logging::CapturingSink& sink) {
  std::map<std::string, Ended> by_class;
  for (const auto& event : sink.WithMessage(tazu_rpc_iroh::kConnectionEndedMessage)) {
    const std::string* error_class = event.field("error_class");
    const std::string* count = event.field("count");
    if (error_class == nullptr) continue;
    Ended& ended = by_class[*error_class];
    ++ended.lines;
    ended.count += count == nullptr ? 0 : std::stoull(*count);
  }
  return by_class;
}

// The Go peer's flood mode against `gateway`: `peers` connections that open
// no stream, each dialled with a fresh key and dialled again once closed,
// from the flood's addresses (enough of them to fill any bound whatever
// share of it one address may hold), never the honest clients' 127.0.0.1.
std::unique_ptr<ChildProcess> StartFlood(IrohGateway& gateway, int peers) {
  return ChildProcess::Start(
      kGoPeer,
      {.arguments = {"flood", "-addr", gateway.endpoint().addr().direct_addresses.at(0).ToString(),
                     "-id", gateway.endpoint().id().ToHex(), "-peers", std::to_string(peers),
                     "-from", "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6"},
       .stdin_mode = testing::Stdio::kPipe});
}

TEST(IrohFlood, StreamlessPeersAtTheLimitLeaveRoomForAnHonestSessionAndNeverTakeOneThatHasASession) {
  constexpr uint64_t kLimit = 4;
  constexpr int kFloodPeers = 24;
  logging::ScopedCapture capture;
  const auto started = std::chrono::steady_clock::now();
  uint64_t flood_closed = 0;
  {
    // The holder has a configured identity (only such a caller's sessions
    // spare its connection); the flood and the honest peer come with
    // public keys.
    IrohGateway gateway({.principals = {{EndpointIdOf(ClientKey(0x11)), "holder"}},
                         .public_targets = {"main", "other"},
                         .max_active_connections = kLimit});
    // A session opened before the flood, on a connection then left idle.
    quic::Connection holder = gateway.Dial(ClientKey(0x11));
    auto held = OpenSession(holder, "main");
    ASSERT_TRUE(held.has_value()) << held.error().ToString();

    auto flood = StartFlood(gateway, kFloodPeers);
    ASSERT_NE(flood, nullptr) << kGoPeer;
    // The places beside the holder's are taken, and taken again, by the
    // flood: the server has closed as many of its connections as it dials.
    const std::string churning = "flood closed " + std::to_string(kFloodPeers);
    ASSERT_TRUE(flood->WaitForStdoutLine([&](std::string_view line) { return line == churning; }))
        << flood->Stdout() << flood->Stderr();

    // With four places and two dozen peers redialling, a newcomer waits its
    // turn in line behind the flood's redials, a place turning over each
    // time a flood connection has been silent a moment; it has its place
    // with its first stream there. An honest client dials again after a
    // refusal all the same.
    auto honest = std::async(std::launch::async, [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
      for (;;) {
        quic::Connection connection = gateway.Dial(ClientKey(0x22));
        auto served = SessionWithAQuery(connection);
        if (served.has_value() || std::chrono::steady_clock::now() >= until) return served;
      }
    });
    ASSERT_EQ(honest.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the honest peer was not served within 5 s";
    auto served = honest.get();
    EXPECT_TRUE(served.has_value()) << served.error().ToString();

    // The holder's connection and session outlived the flood.
    EXPECT_TRUE(gateway.manager->get(*held, std::string("iroh") + '\0' + "holder").has_value());
    auto another = OpenSession(holder, "other");
    EXPECT_TRUE(another.has_value()) << another.error().ToString();

    flood->CloseStdin();
    const auto done = flood->WaitForStdoutLine(
        [](std::string_view line) { return line.starts_with("flood done "); });
    ASSERT_TRUE(done.has_value()) << flood->Stdout() << flood->Stderr();
    const size_t at = done->find(" closed=");
    ASSERT_NE(at, std::string::npos) << *done;
    flood_closed = std::stoull(done->substr(at + 8));
    EXPECT_EQ(flood->Wait(), testing::ExitStatus::Exited(0));
  }
  // The loop has ended: what it held of a burst is logged too.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const size_t most_lines = 2 + static_cast<size_t>(elapsed / tazu_rpc_iroh::kBurstInterval);
  const auto ended = EndedByClass(capture.sink());
  ASSERT_TRUE(ended.contains("saturated"));
  // Every flood connection the server closed was displaced by a newcomer.
  EXPECT_GE(ended.at("saturated").count, flood_closed);
  EXPECT_GE(flood_closed, static_cast<uint64_t>(kFloodPeers));
  for (const auto& [error_class, of_class] : ended) {
    SCOPED_TRACE(error_class);
    EXPECT_LE(of_class.lines, most_lines);
  }
}

// Flood peers whose keys no principal maps are refused before they take a
// place: authorized connections that have not opened a stream yet keep
// theirs for as long as they take, and are served.
TEST(IrohFlood, UnknownKeysNeverCostAnAuthorizedConnectionItsPlace) {
  constexpr int kFloodPeers = 16;
  const quic::SecretKey alice = ClientKey(0x31), bob = ClientKey(0x32);
  logging::ScopedCapture capture;
  {
    IrohGateway gateway({.principals = {{EndpointIdOf(alice), "alice"}, {EndpointIdOf(bob), "bob"}},
                         .max_active_connections = 2});
    auto flood = StartFlood(gateway, kFloodPeers);
    ASSERT_NE(flood, nullptr) << kGoPeer;
    // The identity policy refuses them, and they dial again.
    auto closed = [&](int n) {
      const std::string line = "flood closed " + std::to_string(n);
      return flood->WaitForStdoutLine([&](std::string_view l) { return l == line; }).has_value();
    };
    ASSERT_TRUE(closed(kFloodPeers)) << flood->Stdout() << flood->Stderr();
    // Both places are taken by authorized newcomers during the flood, which
    // then wait well past the grace after which a connection without a
    // stream gives way to an admitted newcomer.
    quic::Connection first = gateway.Dial(alice);
    quic::Connection second = gateway.Dial(bob);
    ASSERT_TRUE(closed(3 * kFloodPeers)) << flood->Stdout() << flood->Stderr();
    for (auto [connection, table] : {std::pair{&first, "a"}, std::pair{&second, "b"}}) {
      auto served = SessionWithAQuery(*connection, table);
      EXPECT_TRUE(served.has_value()) << served.error().ToString();
    }
    flood->CloseStdin();
    EXPECT_EQ(flood->Wait(), testing::ExitStatus::Exited(0));
  }
  const auto ended = EndedByClass(capture.sink());
  EXPECT_FALSE(ended.contains("saturated"));
  ASSERT_TRUE(ended.contains("authentication"));
}

// Whether `connection` closes within `wait` (the peer opens no stream).
bool ClosedWithin(quic::Connection& connection, std::chrono::milliseconds wait) {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  quic::Operation accepting =
      connection.accept_bi([closed](quic::Result<quic::BiStream>) { closed->set_value(); });
  if (done.wait_for(wait) == std::future_status::ready) return true;
  // Not withdrawn: it completed meanwhile.
  return !accepting.cancel();
}

// With public targets every key is let in, under a principal of its own
// that nobody configured: a flood of fresh keys takes the places of its
// likes only. An authorized connection that does its own work before its
// first stream keeps its place through the flood, and one dialled during
// the flood (refused while no flood connection is due to give way, and
// dialled again) keeps the place it gets.
TEST(IrohFlood, PublicKeysNeverCostAnAuthorizedConnectionItsPlace) {
  constexpr uint64_t kLimit = 4;
  constexpr int kFloodPeers = 8;
  // Four times the grace after which a connection without a stream gives
  // way to a newcomer that may displace it.
  constexpr auto kLocalWork = std::chrono::milliseconds(1000);
  const quic::SecretKey alice = ClientKey(0x61), bob = ClientKey(0x62);
  logging::ScopedCapture capture;
  {
    IrohGateway gateway({.principals = {{EndpointIdOf(alice), "alice"}, {EndpointIdOf(bob), "bob"}},
                         .public_targets = {"other"},
                         .max_active_connections = kLimit});
    quic::Connection first = gateway.Dial(alice);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gateway.active_connections() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << "alice was not admitted";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto flood = StartFlood(gateway, kFloodPeers);
    ASSERT_NE(flood, nullptr) << kGoPeer;
    std::this_thread::sleep_for(kLocalWork);
    // Newcomers that came after alice had long been silent: any of them
    // would have taken her place were keys like hers.
    ASSERT_TRUE(gateway.observed->WaitOpened(gateway.observed->opened() + 2 * kFloodPeers))
        << flood->Stdout() << flood->Stderr();
    auto served = SessionWithAQuery(first, "a");
    EXPECT_TRUE(served.has_value()) << served.error().ToString();

    // Bob dials during the flood until he is let in, then works as long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<quic::Connection> second;
    while (!second) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "bob never kept a place past the grace";
      quic::Connection dialled = gateway.Dial(bob);
      if (!ClosedWithin(dialled, kLocalWork)) second = std::move(dialled);
    }
    served = SessionWithAQuery(*second, "b");
    EXPECT_TRUE(served.has_value()) << served.error().ToString();
    flood->CloseStdin();
    EXPECT_EQ(flood->Wait(), testing::ExitStatus::Exited(0));
  }
  // The flood pressed the limit: its connections were refused or gave way.
  EXPECT_TRUE(EndedByClass(capture.sink()).contains("saturated"));
}

// At the handshake limit, every place taken by handshakes that progress (a
// flood of unknown keys, each refused right after its handshake and dialled
// again at once), an authorized newcomer waits its turn for a place instead
// of being refused: every one of its dials is served.
TEST(IrohFlood, AuthorizedDialsWaitTheirTurnAtTheHandshakeLimitAndAreAllServed) {
  constexpr uint64_t kHandshakes = 4;
  // Sixteen times the limit, each with one attempt at a time, and the
  // authorized dials, a few at once: no more than the endpoint's own queue
  // holds, so none is refused there.
  constexpr int kFloodPeers = 64;
  constexpr int kLanes = 4, kDialsPerLane = 3;
  const quic::SecretKey alice = ClientKey(0x61);
  IrohGateway gateway({.principals = {{EndpointIdOf(alice), "alice"}}, .max_pending_handshakes = kHandshakes});
  auto flood = StartFlood(gateway, kFloodPeers);
  ASSERT_NE(flood, nullptr) << kGoPeer;
  const std::string churning = "flood closed " + std::to_string(kFloodPeers);
  ASSERT_TRUE(flood->WaitForStdoutLine([&](std::string_view line) { return line == churning; }))
      << flood->Stdout() << flood->Stderr();

  // Each lane dials, from a machine of its own (a handshake's caller is
  // known only once it ends, so one address's handshakes hold its share of
  // them whoever dials), is served and dials again: what was not served.
  std::vector<std::future<std::vector<std::string>>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.push_back(std::async(std::launch::async, [&gateway, &alice, lane] {
      std::vector<std::string> failed;
      for (int i = 0; i < kDialsPerLane; ++i) {
        const std::string name = std::to_string(lane) + "_" + std::to_string(i);
        auto connection = gateway.TryDial(alice, static_cast<uint8_t>(7 + lane));
        if (!connection) {
          failed.push_back("dial " + name + ": " + connection.error().message());
          continue;
        }
        auto served = OpenSession(*connection, "main");
        if (!served) failed.push_back("call " + name + ": " + served.error().ToString());
      }
      return failed;
    }));
  }
  std::vector<std::string> failed;
  for (auto& lane : lanes) {
    ASSERT_EQ(lane.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the authorized dials were kept waiting";
    for (std::string& failure : lane.get()) failed.push_back(std::move(failure));
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kLanes * kDialsPerLane
                              << " authorized dials not served, first: " << (failed.empty() ? "" : failed.front());
  flood->CloseStdin();
  const auto done =
      flood->WaitForStdoutLine([](std::string_view line) { return line.starts_with("flood done "); });
  ASSERT_TRUE(done.has_value()) << flood->Stdout() << flood->Stderr();
  EXPECT_EQ(flood->Wait(), testing::ExitStatus::Exited(0));
}

// Connections that had their answers and hold no session idle without end
// (keep-alive keeps them): at the limit the oldest idle one gives way to a
// newcomer, and one whose session is open never does.
TEST(IrohFlood, IdleConnectionsWithoutASessionGiveWayAndOneWithASessionKeepsIt) {
  logging::ScopedCapture capture;
  IrohGateway gateway({.principals = {{EndpointIdOf(ClientKey(0x41)), "holder"}},
                       .public_targets = {"main", "other"},
                       .max_active_connections = 3});
  quic::Connection holder = gateway.Dial(ClientKey(0x41));
  auto held = OpenSession(holder, "main");
  ASSERT_TRUE(held.has_value()) << held.error().ToString();
  std::vector<quic::Connection> idle;
  for (uint8_t seed : {0x42, 0x43}) {
    idle.push_back(gateway.Dial(ClientKey(seed)));
    auto answered =
        Call(idle.back(), std::string(tazu_rpc::server::kTransportOptionsMethod), ParamBatch({}));
    ASSERT_TRUE(answered.has_value()) << answered.error().ToString();
  }
  // Long past the grace an idle connection is spared for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < 2; ++i) {
    quic::Connection newcomer = gateway.Dial(ClientKey(static_cast<uint8_t>(0x50 + i)));
    auto served = SessionWithAQuery(newcomer, "n" + std::to_string(i));
    // Not served, no idle one was closed for it, and the accepts below
    // would wait on a connection kept alive for ever.
    ASSERT_TRUE(served.has_value()) << served.error().ToString();
  }
  // Both idle ones were closed for them; the holder's session lives.
  for (quic::Connection& connection : idle) {
    auto next = quic::testing::Accept(connection);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind(), quic::ErrorKind::kApplicationClosed);
  }
  EXPECT_TRUE(gateway.manager->get(*held, std::string("iroh") + '\0' + "holder").has_value());
  auto another = OpenSession(holder, "other");
  EXPECT_TRUE(another.has_value()) << another.error().ToString();
}

}  // namespace
}  // namespace corvane_server::iroh_testing
