// The blocking adapters over real loopback QUIC streams: what they report
// to admission as the serve loop reads and writes, and the deadlines the
// reports give their waits.
#include "tazu_rpc_iroh/blocking_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "iroh_test_support.h"
#include "tazu_rpc/wire/reader.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tazu_rpc::admission::Phase;
using tazu_rpc::io::IoErrorKind;
using tazu_rpc::runtime::CancellationToken;

// One established connection and one stream the tests wrap; the peer is
// the stand-in's own client.
class BlockingStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = BindLoopback();
    client_ = BindLoopback();
    connection_ = Establish(*client_, *server_);
    streams_ = OpenStream(connection_.client, connection_.server);
  }

  // Adapters over the server's halves sharing `token_`, placed in a set of
  // their own under `deadlines` (on the monotonic clock: the waits are
  // real).
  void Wrap(tazu_rpc::admission::PhaseDeadlines deadlines = {}) {
    tazu_rpc::admission::Rules rules;
    rules.deadlines = deadlines;
    auto now = [] { return Clock::now(); };
    places_ = tazu_rpc::admission::Places::New({.bound = 4, .rules = rules, .now = now});
    report_ = std::make_shared<StreamReport>(places_->Join(Phase::kAwaitingRequest, {}),
                                             tazu_rpc::admission::Place(), now);
    recv_.emplace(std::move(streams_.server.recv), report_, token_);
    send_.emplace(std::move(streams_.server.send), report_, token_);
  }

  // Waits (bounded) until a read or write in flight on another thread has
  // reported `phase`.
  void WaitForPhase(Phase phase) {
    const auto bound = Clock::now() + seconds(20);
    while (report_->phase() != phase) {
      ASSERT_LT(Clock::now(), bound) << "never reported " << tazu_rpc::admission::PhaseName(phase);
      std::this_thread::yield();
    }
  }

  void PeerSends(std::span<const uint8_t> bytes) {
    ASSERT_TRUE(WriteAll(streams_.client.send, bytes).has_value());
  }

  std::shared_ptr<quic::Endpoint> server_, client_;
  Pair connection_;
  StreamPair streams_;
  CancellationToken connection_token_;
  CancellationToken token_ = connection_token_.child();
  std::shared_ptr<tazu_rpc::admission::Places> places_;
  std::shared_ptr<StreamReport> report_;
  std::optional<BlockingRecv> recv_;
  std::optional<BlockingSend> send_;
};

void ExpectFailure(const std::expected<size_t, tazu_rpc::io::IoError>& result, IoErrorKind kind,
                   std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().ToString(), text);
}

TEST_F(BlockingStreamTest, ReportsFollowWhereTheServeLoopStandsNotTheBytes) {
  Wrap();
  std::vector<uint8_t> buf(64);
  const std::vector<uint8_t> head = {1, 2, 3}, rest = {4, 5}, answer = {9, 9, 9, 9, 9};

  // Between requests, nothing of the next one yet: awaiting it.
  recv_->BetweenRequests(true);
  std::thread first([&] {
    auto n = recv_->Read(buf);
    EXPECT_TRUE(n.has_value() && *n == head.size());
  });
  WaitForPhase(Phase::kAwaitingRequest);
  PeerSends(head);
  first.join();
  // Working on what came.
  EXPECT_EQ(report_->phase(), Phase::kInCall);
  EXPECT_EQ(report_->track().received(), head.size());

  // Still between requests by the loop's word, but the request has begun:
  // the wait is for the rest of it.
  std::thread second([&] {
    auto n = recv_->Read(buf);
    EXPECT_TRUE(n.has_value() && *n == rest.size());
  });
  WaitForPhase(Phase::kReceivingRequest);
  PeerSends(rest);
  second.join();
  recv_->BetweenRequests(false);
  EXPECT_FALSE(report_->answered());

  // An answer leaves.
  auto written = send_->Write(answer);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(report_->track().sent(), *written);
  EXPECT_TRUE(report_->answered());
  EXPECT_EQ(report_->phase(), Phase::kInCall);

  // The next request's wait, after an answer: idle.
  recv_->BetweenRequests(true);
  std::thread third([&] { (void)recv_->Read(buf); });
  WaitForPhase(Phase::kAwaitingRequest);
  ASSERT_TRUE(streams_.client.send.finish().has_value());
  third.join();
  EXPECT_FALSE(token_.is_cancelled());
}

TEST_F(BlockingStreamTest, AFirstRequestThatNeverComesEndsAtItsDeadline) {
  Wrap({.first_request = milliseconds(100)});
  const auto deadline = *report_->Deadline();
  std::vector<uint8_t> buf(64);
  recv_->BetweenRequests(true);
  // The stream's one byte was read by the fixture: nothing comes. A bound
  // passing inside a wait names the RPC deadline.
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_FALSE(connection_token_.is_cancelled());
  const uint8_t byte = 'x';
  ExpectFailure(send_->Write(std::span(&byte, 1)), IoErrorKind::kCancelled, "TAZU Iroh transport cancelled");
  auto flushed = send_->Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), IoErrorKind::kCancelled);
}

TEST_F(BlockingStreamTest, AReadThatStartsOverdueFailsAtOnceAndLeavesTheStreamUntouched) {
  const std::vector<uint8_t> sent = {'a', 'b', 'c'};
  ASSERT_TRUE(WriteAll(streams_.client.send, sent));
  Wrap({.first_request = std::chrono::nanoseconds(1)});
  std::this_thread::sleep_for(milliseconds(1));
  std::vector<uint8_t> buf(64);
  recv_->BetweenRequests(true);
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh first request deadline elapsed");
  EXPECT_TRUE(token_.is_cancelled());
  // Nothing was consumed: the bytes are still there for the stream itself.
  auto n = ReadSome(recv_->stream(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), sent);
}

TEST_F(BlockingStreamTest, OnceAnsweredTheNextRequestIsAwaitedForTheIdleTimeout) {
  // A first-request deadline long past would end the wait at once; after an
  // answer it no longer applies.
  Wrap({.first_request = std::chrono::nanoseconds(1), .idle = seconds(30)});
  const uint8_t answer = 'x';
  ASSERT_TRUE(send_->Write(std::span(&answer, 1)).has_value());
  // The peer sends its next request only after it has read our answer.
  std::thread peer([&] {
    uint8_t got = 0;
    auto n = ReadSome(streams_.client.recv, std::span(&got, 1));
    EXPECT_TRUE(n.has_value() && *n == 1 && got == 'x');
    const std::vector<uint8_t> more = {'m', 'o', 'r', 'e'};
    EXPECT_TRUE(WriteAll(streams_.client.send, more).has_value());
    EXPECT_TRUE(streams_.client.send.finish().has_value());
  });
  recv_->BetweenRequests(true);
  std::vector<uint8_t> received;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = recv_->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().ToString();
    if (*n == 0) break;
    received.insert(received.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  peer.join();
  EXPECT_EQ(received, (std::vector<uint8_t>{'m', 'o', 'r', 'e'}));
  EXPECT_FALSE(token_.is_cancelled());
}

// A request is judged by progress over its window, not by each byte: one
// dripped now and then ends at the window however often it comes, and one
// moving more than the floor per window goes on however long it takes.
TEST_F(BlockingStreamTest, ARequestBelowTheProgressFloorEndsAtItsWindowAndOneAboveItGoesOn) {
  const auto window = milliseconds(400);
  Wrap({.request_progress = window});
  std::vector<uint8_t> buf(64 * 1024);
  // Above the floor: a quantum every 100 ms for longer than the window.
  const std::vector<uint8_t> quantum(tazu_rpc::admission::kProgressQuantumBytes, 7);
  std::thread steady([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      PeerSends(quantum);
    }
  });
  size_t received = 0;
  const auto started = Clock::now();
  while (received < 8 * quantum.size()) {
    auto n = recv_->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().ToString();
    received += *n;
  }
  steady.join();
  EXPECT_GT(Clock::now() - started, window);
  EXPECT_FALSE(token_.is_cancelled());

  // Below it: a byte every 50 ms, each well within the window.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (uint8_t b = 0; !stop.load(); ++b) {
      std::this_thread::sleep_for(milliseconds(50));
      if (!WriteAll(streams_.client.send, std::span(&b, 1))) return;
    }
  });
  std::expected<size_t, tazu_rpc::io::IoError> read;
  do {
    read = recv_->Read(buf);
  } while (read.has_value());
  stop = true;
  drip.join();
  ExpectFailure(read, IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
}

TEST_F(BlockingStreamTest, FlushNeedsNoCreditAndAnAnswerItsPeerDoesNotReadEndsAtItsWindow) {
  // The peer reads nothing: fill what its flow control and our send buffer
  // take until a write waits.
  std::vector<uint8_t> chunk(64 * 1024, 0x5A);
  for (;;) {
    auto state = std::make_shared<std::promise<quic::Result<size_t>>>();
    auto done = state->get_future();
    quic::Operation op = streams_.server.send.write(
        chunk, [state](quic::Result<size_t> r) { state->set_value(std::move(r)); });
    if (done.wait_for(milliseconds(200)) == std::future_status::ready) {
      ASSERT_TRUE(done.get().has_value());
      continue;
    }
    if (!op.cancel()) {
      ASSERT_TRUE(done.get().has_value());
    }
    break;
  }
  Wrap({.answer_progress = milliseconds(50)});
  EXPECT_TRUE(send_->Flush().has_value());
  EXPECT_FALSE(token_.is_cancelled());
  ExpectFailure(send_->Write(chunk), IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
  // Sending without progress is what it was doing when it ended.
  EXPECT_EQ(report_->phase(), Phase::kSendingAnswer);
  EXPECT_TRUE(token_.is_cancelled());
}

TEST_F(BlockingStreamTest, CancellingEndsABlockedReadAndStreamFailuresAreOther) {
  Wrap();
  std::vector<uint8_t> buf(64);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    connection_token_.cancel();
  });
  ExpectFailure(recv_->Read(buf), IoErrorKind::kCancelled, "TAZU Iroh transport cancelled");
  canceller.join();
  // The IPC reader gives a cancelled read up instead of retrying it.
  auto reader = tazu_rpc::wire::IpcStreamReader::Open(*recv_);
  ASSERT_FALSE(reader.has_value());
  EXPECT_NE(reader.error().message.find("TAZU Iroh transport cancelled"), std::string::npos);

  // A fresh stream, without admission, whose peer resets its side.
  StreamPair reset = OpenStream(connection_.client, connection_.server);
  CancellationToken live;
  BlockingRecv recv(std::move(reset.server.recv), nullptr, live);
  ASSERT_TRUE(reset.client.send.reset(7).has_value());
  auto n = recv.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), IoErrorKind::kOther);
  EXPECT_FALSE(n.error().ToString().empty());
  EXPECT_FALSE(live.is_cancelled());
}

}  // namespace
}  // namespace tazu_rpc_iroh
