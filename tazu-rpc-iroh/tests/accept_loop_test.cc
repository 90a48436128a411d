// The accept loop and connection tasks over real loopback QUIC connections,
// with our client and the independent Go peer.
#include "tazu_rpc_iroh/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "child_process.h"
#include "echo_server.h"
#include "iroh_test_support.h"
#include "logging/log.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc_iroh/reporting.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using tazu_rpc::runtime::CancellationToken;

const std::string kPeer = QUIC_GO_PEER;

// Counts the hook's calls; can refuse opening or throw on closing.
class RecordingLifecycle final : public IrohConnectionLifecycle {
 public:
  bool refuse = false;
  bool throw_on_close = false;

  tazu_rpc::Result<void> opened(ConnectionIdentity& identity) override {
    std::lock_guard lock(mu_);
    ++opened_;
    if (refuse) return tazu_rpc::errors::Fail("RuntimeError", "registry unusable: secret");
    identity.auth.claims["opened"] = "yes";
    return {};
  }
  void closed(const ConnectionIdentity& identity) override {
    {
      std::lock_guard lock(mu_);
      ++closed_;
      last_claim_ = identity.auth.claims.contains("opened");
      cv_.notify_all();
    }
    if (throw_on_close) throw std::runtime_error("cleanup failed");
  }

  int opened_count() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int closed_count() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool closed_saw_claim() {
    std::lock_guard lock(mu_);
    return last_claim_;
  }
  void WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
  int closed_ = 0;
  bool last_claim_ = false;
};

class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = *tazu_rpc::runtime::Runtime::New({.io_threads = 1});
    endpoint_ = BindQuietLoopback();
    client_ = BindQuietLoopback();
  }
  void TearDown() override {
    shutdown_.cancel();
    if (serving_.valid()) serving_.wait();
  }

  IrohServer Server(IrohServerOptions options, std::shared_ptr<Gate> gate = nullptr,
                    tazu_rpc::admission::Now now = {}) {
    options.lifecycle = lifecycle_;
    return IrohServer::with_options(EchoServer(std::move(gate)), std::move(options), std::move(now));
  }

  void Serve(const IrohServer& server) {
    serving_ = std::async(std::launch::async, [runtime = runtime_, endpoint = endpoint_,
                                               shutdown = shutdown_, abort = abort_, server] {
      return server.serve(*runtime, endpoint, shutdown, abort);
    });
  }

  // Shuts the loop down and waits for it: every task has ended and been
  // reported.
  void StopServing() {
    shutdown_.cancel();
    auto served = serving_.get();
    EXPECT_TRUE(served.has_value()) << served.error().ToString();
  }

  quic::Connection Dial() {
    auto connection = Connect(*client_, *endpoint_);
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection ? *connection : quic::Connection();
  }
  // The same client, from a machine of its own (BindQuietOwnLoopback).
  quic::Connection DialFromOwnAddress() {
    own_address_clients_.push_back(BindQuietOwnLoopback(client_->secret_key()));
    auto connection = Connect(*own_address_clients_.back(), *endpoint_);
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection ? *connection : quic::Connection();
  }

  // Sends `bytes` on a new stream (finishing it when `finish`).
  quic::BiStream Send(quic::Connection& connection, std::span<const uint8_t> bytes, bool finish) {
    auto stream = Open(connection);
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE(WriteAll(stream->send, bytes).has_value());
    if (finish) {
      EXPECT_TRUE(stream->send.finish().has_value());
    }
    return std::move(*stream);
  }

  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  std::shared_ptr<quic::Endpoint> endpoint_, client_;
  std::vector<std::shared_ptr<quic::Endpoint>> own_address_clients_;
  std::shared_ptr<RecordingLifecycle> lifecycle_ = std::make_shared<RecordingLifecycle>();
  CancellationToken shutdown_, abort_;
  std::future<tazu_rpc::Result<void>> serving_;
};

// How the peer sees its connection end: the application close's code and
// reason.
void ExpectClosedBy(quic::Connection& connection, const std::string& reason) {
  auto stream = Accept(connection);  // fails once the connection is gone
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), quic::ErrorKind::kApplicationClosed) << stream.error().message();
  EXPECT_EQ(stream.error().code(), 0u);
  EXPECT_EQ(stream.error().reason(), reason);
}

int64_t AnswerOf(const std::vector<uint8_t>& bytes) {
  tazu_rpc::wire::MemorySource source{std::span<const uint8_t>(bytes)};
  auto reader = tazu_rpc::wire::IpcStreamReader::Open(source);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return -1;
  auto message = reader->NextMessage();
  EXPECT_TRUE(message.has_value() && message->has_value());
  if (!message || !*message) return -1;
  return arrow::Int64Array((*message)->batch->column(0)).Value(0);
}

TEST_F(AcceptLoopTest, InvalidOptionsEndServingBeforeAnythingIsAccepted) {
  IrohServerOptions options;
  options.issuer = "";
  auto served = Server(options).serve(*runtime_, endpoint_, shutdown_);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().error_type, "ValueError");
  EXPECT_EQ(served.error().message, "Iroh issuer, timeouts, and admission limits must be positive");
}

TEST_F(AcceptLoopTest, ConnectionsRefusedBeforeTheirFirstStreamAreClosedSilentlyAndReportedByClass) {
  struct Case {
    const char* name;
    std::function<void(IrohServerOptions&, RecordingLifecycle&)> set_up;
    const char* error_class;
    int closed;  // calls of the hook's closed()
  };
  const std::vector<Case> cases = {
      {"no first stream in time",
       [](IrohServerOptions& o, RecordingLifecycle&) { o.first_stream_timeout = milliseconds(50); },
       "timeout", 1},
      {"opened refuses", [](IrohServerOptions&, RecordingLifecycle& l) { l.refuse = true; },
       "authentication", 0},
      {"policy refuses",
       [](IrohServerOptions& o, RecordingLifecycle&) {
         o = std::move(o).with_policy(
             [](const tazu_rpc::auth::identity::PeerEvidenceSet&,
                const tazu_rpc::auth::AuthContext&) -> tazu_rpc::Result<tazu_rpc::auth::AuthContext> {
               return tazu_rpc::errors::Fail("PermissionError", "Iroh endpoint is not authorized");
             });
       },
       "authentication", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown_ = CancellationToken();
    lifecycle_ = std::make_shared<RecordingLifecycle>();
    IrohServerOptions options;
    c.set_up(options, *lifecycle_);
    IrohServer server = Server(options);
    logging::ScopedCapture capture;
    Serve(server);
    quic::Connection connection = Dial();
    ExpectClosedBy(connection, "");
    StopServing();
    EXPECT_EQ(lifecycle_->closed_count(), c.closed);
    auto ended = capture.sink().WithMessage(kConnectionEndedMessage);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(*ended[0].field("error_class"), c.error_class);
    for (const auto& event : capture.sink().events()) {
      for (const auto& field : event.fields)
        EXPECT_EQ(field.value.find("secret"), std::string::npos);
    }
    EXPECT_EQ(server.admission().active_connections(), 0u);
    EXPECT_EQ(server.admission().active_handshakes(), 0u);
  }
}

TEST_F(AcceptLoopTest, ASecondConnectionOfAnEndpointAtItsLimitIsRefusedAsSaturated) {
  IrohServerOptions options;
  options.max_connections_per_endpoint = 1;
  IrohServer server = Server(options);
  logging::ScopedCapture capture;
  Serve(server);
  quic::Connection first = Dial();
  auto first_stream = Send(first, EchoRequest(1), /*finish=*/true);
  auto answer = ReadToEnd(first_stream.recv);  // the first connection is serving now
  ASSERT_TRUE(answer.has_value());
  quic::Connection second = Dial();
  ExpectClosedBy(second, "");
  StopServing();
  auto ended = capture.sink().WithMessage(kConnectionEndedMessage);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(*ended[0].field("error_class"), "saturated");
  EXPECT_EQ(server.admission().endpoint_entries(), 0u);
}

// What the connection-ended events of one class stand for, and in how many
// lines.
struct Ended {
  uint64_t count = 0;
  size_t lines = 0;
};
Ended EndedOfClass(const logging::CapturingSink& sink, std::string_view error_class) {
  Ended ended;
  for (const auto& event : sink.WithMessage(kConnectionEndedMessage)) {
    const std::string* class_field = event.field("error_class");
    const std::string* count = event.field("count");
    if (class_field == nullptr || *class_field != error_class) continue;
    ++ended.lines;
    ended.count += count == nullptr ? 0 : std::stoull(*count);
  }
  return ended;
}

// Waits (bounded) until `done` holds.
void WaitUntil(const std::function<bool()>& done, const char* what) {
  const auto bound = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    ASSERT_LT(Clock::now(), bound) << what;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TEST_F(AcceptLoopTest, AtTheLimitASilentOrIdleConnectionGivesWayNeverOneInACall) {
  IrohServerOptions options;
  options.max_active_connections = 2;
  auto gate = std::make_shared<Gate>();
  IrohServer server = Server(options, gate);
  logging::ScopedCapture capture;
  Serve(server);
  auto serves = [this](quic::Connection& connection, int64_t n) {
    auto stream = Send(connection, EchoRequest(n), /*finish=*/true);
    auto answer = ReadToEnd(stream.recv);
    return answer.has_value() && AnswerOf(*answer) == n;
  };
  // One connection has had its answer and idles (no session: nothing holds
  // it); one has opened no stream since its handshake.
  quic::Connection idle = DialFromOwnAddress();
  ASSERT_TRUE(serves(idle, 1));
  quic::Connection silent = DialFromOwnAddress();
  WaitUntil([&] { return server.admission().active_connections() == 2; }, "both were admitted");
  // Past the policy's graces, both may give way: the silent one first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  quic::Connection first = DialFromOwnAddress();
  ExpectClosedBy(silent, "");
  EXPECT_TRUE(serves(first, 2));
  // The idle one gives way next (the newcomer has had its answer too, but
  // has been idle for less than the grace), and the newcomer is served.
  quic::Connection second = DialFromOwnAddress();
  ExpectClosedBy(idle, "");
  // A call in flight holds its connection's place, however long it takes.
  auto held = Send(second, EchoRequest(3, "hold"), /*finish=*/true);
  gate->started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // `first` idles past its grace and gives way; `second` is in a call.
  quic::Connection third = DialFromOwnAddress();
  ExpectClosedBy(first, "");
  EXPECT_TRUE(serves(third, 4));
  // Nothing can give way now (`third` has just had its answer, `second` is
  // in a call): the next waits for a place rather than being refused, and
  // takes `third`'s once it has idled past its grace.
  quic::Connection waited = DialFromOwnAddress();
  ExpectClosedBy(third, "");
  EXPECT_TRUE(serves(waited, 5));
  gate->open.set_value();
  auto held_answer = ReadToEnd(held.recv);
  ASSERT_TRUE(held_answer.has_value()) << held_answer.error().message();
  EXPECT_EQ(AnswerOf(*held_answer), 3);
  StopServing();
  const Ended saturated = EndedOfClass(capture.sink(), "saturated");
  EXPECT_EQ(saturated.count, 4u);
  EXPECT_EQ(server.admission().active_connections(), 0u);
}

// A peer the identity policy refuses is refused before it takes a place:
// it never makes an admitted connection give way, even one that has not
// opened its first stream yet. Nor does one it lets in anonymously, which
// may take only the place of another anonymous one: here it waits, and is
// refused.
TEST_F(AcceptLoopTest, AnUnknownKeyNeverCostsAnAuthorizedConnectionItsPlace) {
  auto authorized_client = BindQuietLoopback();
  auto stranger_client = BindQuietLoopback();
  const std::string authorized = tazu_iroh_transport::endpoint_id_hex(authorized_client->id().bytes());
  const std::string stranger = tazu_iroh_transport::endpoint_id_hex(stranger_client->id().bytes());
  IrohServerOptions options;
  options.max_active_connections = 1;
  options = std::move(options).with_policy(
      [authorized, stranger](const tazu_rpc::auth::identity::PeerEvidenceSet& evidence,
                             const tazu_rpc::auth::AuthContext& base)
          -> tazu_rpc::Result<tazu_rpc::auth::AuthContext> {
        auto peer = evidence.unique_verified_subject("iroh");
        const std::string key = peer && peer->subject_key() ? *peer->subject_key() : "";
        if (key == stranger)
          return tazu_rpc::errors::Fail("PermissionError", "Iroh endpoint is not authorized");
        if (key != authorized) return base;
        tazu_rpc::auth::AuthContext caller;
        caller.domain = "iroh";
        caller.principal = "authorized";
        caller.authenticated = true;
        return caller;
      });
  IrohServer server = Server(options);
  logging::ScopedCapture capture;
  Serve(server);
  auto dialled = Connect(*authorized_client, *endpoint_);
  ASSERT_TRUE(dialled.has_value()) << dialled.error().message();
  quic::Connection kept = std::move(*dialled);
  WaitUntil([&] { return server.admission().active_connections() == 1; }, "admitted");
  // Long past the grace after which a connection without a stream may give
  // way to an admitted newcomer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (int i = 0; i < 3; ++i) {
    auto refused = Connect(*stranger_client, *endpoint_);
    ASSERT_TRUE(refused.has_value()) << refused.error().message();
    ExpectClosedBy(*refused, "");
    quic::Connection anonymous = Dial();
    ExpectClosedBy(anonymous, "");
  }
  ASSERT_FALSE(kept.close_reason()) << "the authorized connection gave its place up";
  auto stream = Send(kept, EchoRequest(8), /*finish=*/true);
  auto answer = ReadToEnd(stream.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(AnswerOf(*answer), 8);
  StopServing();
  EXPECT_EQ(EndedOfClass(capture.sink(), "authentication").count, 3u);
  // The anonymous ones, refused a place.
  EXPECT_EQ(EndedOfClass(capture.sink(), "saturated").count, 3u);
}

// A peer that sends its first flight and goes silent: a UDP socket sends
// the server the Initial that `client` sent it when dialled as the server's
// address, and never answers.
class StalledAttempt {
 public:
  StalledAttempt(quic::Endpoint& client, const quic::Endpoint& server) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    // From a machine of its own, as each stalled peer would be.
    static std::atomic<uint32_t> next{0};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (2 + next.fetch_add(1) % 250));
    socklen_t len = sizeof local;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    const quic::EndpointAddr decoy{
        .id = server.addr().id,
        .direct_addresses = {quic::SocketAddress::Ipv4(
            {127, 0, 0, static_cast<uint8_t>(ntohl(local.sin_addr.s_addr) & 0xff)},
            ntohs(local.sin_port))}};
    quic::Operation dial = client.connect(decoy, std::string(tazu_iroh_transport::kAlpn), [](auto) {});
    std::vector<uint8_t> initial(2048);
    const ssize_t n = recv(fd_, initial.data(), initial.size(), 0);
    dial.cancel();
    EXPECT_GT(n, 0) << "the client sent no first flight";
    if (n <= 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.addr().direct_addresses.at(0).port());
    EXPECT_EQ(sendto(fd_, initial.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), n);
  }
  StalledAttempt(const StalledAttempt&) = delete;
  StalledAttempt& operator=(const StalledAttempt&) = delete;
  ~StalledAttempt() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

TEST_F(AcceptLoopTest, StalledHandshakesAtTheHandshakeLimitGiveTheirPlacesToAnHonestDial) {
  IrohServerOptions options;
  options.max_pending_handshakes = 4;
  IrohServer server = Server(options);
  logging::ScopedCapture capture;
  Serve(server);
  std::vector<std::unique_ptr<StalledAttempt>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<StalledAttempt>(*client_, *endpoint_));
  const auto bound = Clock::now() + std::chrono::seconds(5);
  while (server.admission().active_handshakes() != 4) {
    ASSERT_LT(Clock::now(), bound) << "the stalled attempts were not all taken";
    std::this_thread::yield();
  }
  // An honest peer redials while refused (stalled places are taken only once
  // they have stalled for a while); it is served well within the handshake
  // timeout that would otherwise free them.
  std::optional<quic::Connection> honest;
  while (!honest) {
    ASSERT_LT(Clock::now(), bound) << "the honest peer was kept out";
    auto connection = Connect(*client_, *endpoint_);
    if (connection) {
      honest = std::move(*connection);
    } else {
      EXPECT_EQ(connection.error().kind(), quic::ErrorKind::kRefused) << connection.error().message();
    }
  }
  auto stream = Send(*honest, EchoRequest(7), /*finish=*/true);
  auto answer = ReadToEnd(stream.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(AnswerOf(*answer), 7);
  StopServing();
  // The displaced handshake ended as saturated; what the loop refused went
  // out once per burst.
  const Ended saturated = EndedOfClass(capture.sink(), "saturated");
  EXPECT_GE(saturated.count, 1u);
  EXPECT_LE(saturated.lines, 2u);
  EXPECT_LE(capture.sink().WithMessage(kHandshakeRejectedMessage).size(), 2u);
}

// An admission clock that stands still unless moved. It starts at the real
// now: the tasks' own waits on the real clock are reckoned from its
// readings.
class StillClock {
 public:
  tazu_rpc::admission::Now now() const {
    return [state = state_] { return state->start + Clock::duration(state->moved.load()); };
  }
  void advance(Clock::duration by) const { state_->moved += by.count(); }

 private:
  struct State {
    const Clock::time_point start = Clock::now();
    std::atomic<Clock::rep> moved{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// At the handshake limit a newcomer waits, its handshake not started, for a
// place that a handshake still progressing holds: it is refused only once
// it has waited the policy's refusal wait with nothing freed, and served
// when the place frees within that wait, however long its peer was kept
// waiting in real time; at shutdown one still waiting is refused at once.
TEST_F(AcceptLoopTest, AtTheHandshakeLimitANewcomerWaitsForAPlaceBeforeItIsRefused) {
  namespace admission = tazu_rpc::admission;
  StillClock clock;
  IrohServerOptions options;
  options.max_pending_handshakes = 1;
  IrohServer server = Server(options, nullptr, clock.now());
  admission::Places& handshakes = server.admission().handshakes();
  const Clock::duration refuse_after = handshakes.rules().shedding.refuse_after;
  // The only place, held by a handshake whose peer answers every flight.
  admission::Place busy = handshakes.Join(admission::Phase::kHandshake, [](admission::GiveWayClass) {});
  // Time passes in steps shorter than a handshake takes to stall, the busy
  // one progressing at each.
  auto pass_time = [&](Clock::duration span) {
    for (Clock::duration left = span; left > Clock::duration::zero();) {
      const Clock::duration step = std::min<Clock::duration>(left, milliseconds(400));
      busy.track().Moved(admission::Direction::kFromPeer, 1200, handshakes.now());
      busy.track().Moved(admission::Direction::kToPeer, 1200, handshakes.now());
      clock.advance(step);
      left -= step;
    }
  };
  auto dial = [&] {
    return std::async(std::launch::async, [client = client_, server = endpoint_] { return Connect(*client, *server); });
  };
  auto waiting = [&](uint64_t count) {
    WaitUntil([&] { return server.admission().waiting_handshakes() == count; }, "the attempts waiting");
  };
  auto expect_refused = [](std::future<quic::Result<quic::Connection>>& dialled) {
    auto connection = dialled.get();
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind(), quic::ErrorKind::kRefused) << connection.error().message();
  };
  logging::ScopedCapture capture;
  Serve(server);

  auto refused = dial();
  waiting(1);
  pass_time(refuse_after - milliseconds(100));
  EXPECT_FALSE(Ready(refused, milliseconds(200))) << "refused before its wait was over";
  pass_time(milliseconds(200));
  expect_refused(refused);
  waiting(0);

  // Ours and the Go peer: the one that comes second waits in the endpoint's
  // queue until the first has a place, then for the first's handshake.
  const Clock::time_point dialled = Clock::now();
  auto served = dial();
  quic::testing::ChildProcess go({kPeer, "dial", "-addr", endpoint_->addr().direct_addresses.at(0).ToString(), "-id",
                                  endpoint_->id().ToHex(), "-script", "echo", "-bytes", "0"});
  ASSERT_TRUE(go.started()) << kPeer;
  waiting(1);
  pass_time(refuse_after - milliseconds(100));
  std::this_thread::sleep_until(dialled + refuse_after);
  EXPECT_FALSE(Ready(served)) << "served with no place free";
  busy.Leave();
  auto connection = served.get();
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto stream = Send(*connection, EchoRequest(9), /*finish=*/true);
  auto answer = ReadToEnd(stream.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(AnswerOf(*answer), 9);
  EXPECT_EQ(go.ReadUntil("connected"), "connected " + endpoint_->id().ToHex());
  EXPECT_EQ(go.ReadUntil("answer").rfind("answer 0 ", 0), 0u);

  WaitUntil([&] { return server.admission().active_handshakes() == 0; }, "both handshakes done");
  busy = handshakes.Join(admission::Phase::kHandshake, [](admission::GiveWayClass) {});
  auto at_shutdown = dial();
  waiting(1);
  StopServing();
  expect_refused(at_shutdown);
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=0 reason=tazu-rpc transport closed");
  // Only the refusal after the wait was one of admission's.
  auto rejected = capture.sink().WithMessage(kHandshakeRejectedMessage);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(*rejected[0].field("error_class"), "saturated");
}

TEST_F(AcceptLoopTest, AttemptsTheEndpointQueueRefusedAreLoggedOnceWithTheirCount) {
  // Room for two validated attempts and nobody taking them yet: of five dials
  // three are refused by the endpoint itself, before any loop sees them.
  quic::TransportConfig quiet;
  quiet.set_keep_alive_interval(std::chrono::nanoseconds(0));
  quic::EndpointBuilder builder;
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).transport_config(quiet).incoming_queue_limit(2);
  endpoint_ = Bind(std::move(builder));
  std::vector<std::shared_ptr<quic::Endpoint>> clients;
  std::vector<std::future<quic::Result<quic::Connection>>> dials;
  for (int i = 0; i < 5; ++i) {
    // Each from a machine of its own: one source holds no more than a
    // quarter of the endpoint's queue.
    clients.push_back(BindQuietOwnLoopback(quic::SecretKey::Generate()));
    dials.push_back(std::async(std::launch::async, [client = clients.back(), server = endpoint_] {
      return Connect(*client, *server);
    }));
  }
  std::vector<bool> refused(dials.size(), false);
  for (size_t count = 0; count < 3;) {
    for (size_t i = 0; i < dials.size(); ++i) {
      if (refused[i] || !Ready(dials[i], std::chrono::milliseconds(10))) continue;
      auto dial = dials[i].get();
      ASSERT_FALSE(dial.has_value());
      EXPECT_EQ(dial.error().kind(), quic::ErrorKind::kRefused) << dial.error().message();
      refused[i] = true;
      ++count;
    }
  }
  EXPECT_EQ(endpoint_->queue_refusals(), 3u);
  IrohServer server = Server(IrohServerOptions());
  logging::ScopedCapture capture;
  Serve(server);
  for (size_t i = 0; i < dials.size(); ++i) {
    if (!refused[i]) {
      auto dial = dials[i].get();  // the queued attempts are served
      EXPECT_TRUE(dial.has_value()) << dial.error().message();
    }
  }
  StopServing();
  auto rejected = capture.sink().WithMessage(kHandshakeRejectedMessage);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(*rejected[0].field("error_class"), "saturated");
  EXPECT_EQ(*rejected[0].field("operation"), "Iroh endpoint attempt queue");
  EXPECT_EQ(*rejected[0].field("refused"), "3");
}

TEST_F(AcceptLoopTest, StreamsAreServedUnderTheOpenedIdentityAndARefusedStreamLeavesTheConnectionServing) {
  IrohServerOptions options;
  options.max_streams_per_connection = 1;
  auto gate = std::make_shared<Gate>();
  IrohServer server = Server(options, gate);
  Serve(server);
  quic::Connection connection = Dial();

  // The one stream permit of the connection is taken by a held call; the
  // next stream is refused, the connection goes on.
  auto held = Send(connection, EchoRequest(5, "hold"), /*finish=*/true);
  gate->started.get_future().wait();
  auto refused = Send(connection, EchoRequest(6), /*finish=*/true);
  auto refusal = ReadToEnd(refused.recv);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().kind(), quic::ErrorKind::kReset);
  gate->open.set_value();
  auto held_answer = ReadToEnd(held.recv);
  ASSERT_TRUE(held_answer.has_value()) << held_answer.error().message();
  EXPECT_EQ(AnswerOf(*held_answer), 5);

  // Once the held stream's task has ended its permit is free again.
  for (int n = 7;; ++n) {
    auto next = Send(connection, EchoRequest(n), /*finish=*/true);
    auto answer = ReadToEnd(next.recv);
    if (answer) {
      EXPECT_EQ(AnswerOf(*answer), n);
      break;
    }
  }
  EXPECT_EQ(lifecycle_->opened_count(), 1);
  connection.close(0, "");
  lifecycle_->WaitClosed();
  EXPECT_TRUE(lifecycle_->closed_saw_claim());
  StopServing();
  EXPECT_EQ(lifecycle_->closed_count(), 1);
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_EQ(server.admission().active_connections(), 0u);
}

TEST_F(AcceptLoopTest, ShutdownLetsARequestInFlightFinishThenClosesWithTheTransportReason) {
  auto gate = std::make_shared<Gate>();
  IrohServer server = Server(IrohServerOptions(), gate);
  Serve(server);
  quic::Connection connection = Dial();
  // Not finished: the serve loop would read a next request.
  auto stream = Send(connection, EchoRequest(9, "hold"), /*finish=*/false);
  gate->started.get_future().wait();
  shutdown_.cancel();
  gate->open.set_value();
  // The answer arrives whole, then the stream ends: the loop looked at the
  // shutdown before reading on.
  auto answer = ReadToEnd(stream.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(AnswerOf(*answer), 9);
  ExpectClosedBy(connection, std::string(kTransportClosedReason));
  StopServing();
  EXPECT_EQ(lifecycle_->closed_count(), 1);
}

TEST_F(AcceptLoopTest, AStreamOutlivingTheDrainIsCancelledAndAborted) {
  IrohServerOptions options;
  options.drain_timeout = milliseconds(50);
  IrohServer server = Server(options);
  logging::ScopedCapture capture;
  Serve(server);
  quic::Connection connection = Dial();
  auto request = EchoRequest(1);
  // Half a request: its read waits for the rest.
  auto stream = Send(connection, std::span(request).first(request.size() / 2), /*finish=*/false);
  for (;;) {  // until the stream's task holds its permit
    if (server.admission().active_streams() == 1u) break;
    std::this_thread::yield();
  }
  shutdown_.cancel();
  ExpectClosedBy(connection, std::string(kTransportClosedReason));
  StopServing();
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_TRUE(capture.sink().WithMessage(kStreamEndedMessage).empty());
  EXPECT_TRUE(capture.sink().WithMessage(kConnectionEndedMessage).empty());
}

TEST_F(AcceptLoopTest, AFailingCloseHookIsLoggedOnceAndTheConnectionStillDrains) {
  lifecycle_->throw_on_close = true;
  IrohServer server = Server(IrohServerOptions());
  logging::ScopedCapture capture;
  Serve(server);
  quic::Connection connection = Dial();
  auto stream = Send(connection, EchoRequest(4), /*finish=*/true);
  auto answer = ReadToEnd(stream.recv);
  ASSERT_TRUE(answer.has_value());
  connection.close(0, "bye");
  lifecycle_->WaitClosed();
  StopServing();
  EXPECT_EQ(capture.sink().WithMessage(kLifecycleCleanupMessage).size(), 1u);
  EXPECT_EQ(lifecycle_->closed_count(), 1);
  EXPECT_EQ(server.admission().active_connections(), 0u);
  EXPECT_EQ(server.admission().active_streams(), 0u);
}

TEST_F(AcceptLoopTest, AClosedEndpointEndsServingAfterItsConnections) {
  IrohServer server = Server(IrohServerOptions());
  Serve(server);
  quic::Connection connection = Dial();
  auto stream = Send(connection, EchoRequest(2), /*finish=*/true);
  ASSERT_TRUE(ReadToEnd(stream.recv).has_value());
  endpoint_->close();
  auto served = serving_.get();
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(lifecycle_->closed_count(), 1);
  EXPECT_EQ(server.admission().active_connections(), 0u);
}

TEST_F(AcceptLoopTest, AbortTearsConnectionsDownButStillClosesThemAndGivesThePermitsBack) {
  IrohServer server = Server(IrohServerOptions());
  Serve(server);
  quic::Connection connection = Dial();
  auto request = EchoRequest(1);
  auto stream = Send(connection, std::span(request).first(4), /*finish=*/false);
  for (;;) {
    if (server.admission().active_streams() == 1u) break;
    std::this_thread::yield();
  }
  abort_.cancel();
  auto served = serving_.get();
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(lifecycle_->closed_count(), 1);
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_EQ(server.admission().active_connections(), 0u);
  // The detached stream job stops too: the peer sees its stream end.
  auto rest = ReadToEnd(stream.recv);
  EXPECT_TRUE(!rest.has_value() || rest->empty());
}

TEST(AcceptLoopGoPeer, ShutdownWhileServingClosesWithCodeZeroAndTheTransportReason) {
  auto runtime = *tazu_rpc::runtime::Runtime::New({.io_threads = 1});
  auto endpoint = BindLoopback();
  IrohServer server = IrohServer::with_options(EchoServer(), IrohServerOptions());
  CancellationToken shutdown;
  auto serving =
      std::async(std::launch::async, [&] { return server.serve(*runtime, endpoint, shutdown); });
  // An empty stream, finished at once: the server answers nothing and ends
  // its side.
  quic::testing::ChildProcess go({kPeer, "dial", "-addr",
                                  endpoint->addr().direct_addresses.at(0).ToString(), "-id",
                                  endpoint->id().ToHex(), "-script", "echo", "-bytes", "0"});
  ASSERT_TRUE(go.started()) << kPeer;
  EXPECT_EQ(go.ReadUntil("connected"), "connected " + endpoint->id().ToHex());
  EXPECT_EQ(go.ReadUntil("answer").rfind("answer 0 ", 0), 0u);
  shutdown.cancel();
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=0 reason=tazu-rpc transport closed");
  EXPECT_TRUE(serving.get().has_value());
}

}  // namespace
}  // namespace tazu_rpc_iroh
