// The blocking adapters over real loopback QUIC streams.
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

  // Adapters over the server's halves sharing `token_` and `budget`.
  void Wrap(std::optional<std::chrono::nanoseconds> idle, std::shared_ptr<FirstRequestBudget> budget) {
    recv_.emplace(std::move(streams_.server.recv), idle, token_, budget);
    send_.emplace(std::move(streams_.server.send), idle, token_, budget);
  }

  static std::shared_ptr<FirstRequestBudget> Elapsed() {
    return std::make_shared<FirstRequestBudget>(Clock::now() - milliseconds(1));
  }

  std::shared_ptr<quic::Endpoint> server_, client_;
  Pair connection_;
  StreamPair streams_;
  CancellationToken connection_token_;
  CancellationToken token_ = connection_token_.child();
  std::optional<BlockingRecv> recv_;
  std::optional<BlockingSend> send_;
};

void ExpectFailure(const std::expected<size_t, tazu_rpc::io::IoError>& result, IoErrorKind kind,
                   std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().ToString(), text);
}

TEST_F(BlockingStreamTest, FirstReadIsBoundedByTheFirstRequestRemainder) {
  auto budget = FirstRequestBudget::Start(milliseconds(100));
  Wrap(seconds(30), budget);
  std::vector<uint8_t> buf(64);
  // The peer sends nothing: the remainder, not the idle timeout, ends the
  // wait, and a bound passing inside a wait names the RPC deadline.
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
  EXPECT_GE(Clock::now(), *budget->deadline());
  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_FALSE(connection_token_.is_cancelled());
}

TEST_F(BlockingStreamTest, ReadAfterTheDeadlineFailsAtOnceAndLeavesTheStreamUntouched) {
  const std::vector<uint8_t> sent = {'a', 'b', 'c'};
  ASSERT_TRUE(WriteAll(streams_.client.send, sent));
  Wrap(seconds(30), Elapsed());
  std::vector<uint8_t> buf(64);
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh first request deadline elapsed");
  EXPECT_TRUE(token_.is_cancelled());
  // Nothing was consumed: the bytes are still there for the stream itself.
  auto n = ReadSome(recv_->stream(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), sent);
}

TEST_F(BlockingStreamTest, OnlyANonEmptyWriteAnswersAndAFailedOneStillDoes) {
  auto budget = Elapsed();
  Wrap(seconds(30), budget);
  std::vector<uint8_t> buf(64);
  auto empty = send_->Write({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  EXPECT_FALSE(budget->answered());

  // A write given up as cancelled has answered all the same: the next read
  // is no longer refused for the first-request deadline.
  connection_token_.cancel();
  const uint8_t byte = 'x';
  ExpectFailure(send_->Write(std::span(&byte, 1)), IoErrorKind::kCancelled,
                "TAZU Iroh transport cancelled");
  EXPECT_TRUE(budget->answered());
  ExpectFailure(recv_->Read(buf), IoErrorKind::kCancelled, "TAZU Iroh transport cancelled");
}

TEST_F(BlockingStreamTest, AnEmptyWriteLeavesTheFirstRequestCheckInPlace) {
  Wrap(seconds(30), Elapsed());
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(send_->Write({}).has_value());
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh first request deadline elapsed");
}

TEST_F(BlockingStreamTest, OnceAnsweredReadsAreBoundedByTheIdleTimeoutAlone) {
  auto budget = Elapsed();
  Wrap(seconds(30), budget);
  const uint8_t answer = 'x';
  auto written = send_->Write(std::span(&answer, 1));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 1u);
  // The peer answers only after it has read ours.
  std::thread peer([&] {
    uint8_t got = 0;
    auto n = ReadSome(streams_.client.recv, std::span(&got, 1));
    EXPECT_TRUE(n.has_value() && *n == 1 && got == 'x');
    const std::vector<uint8_t> more = {'m', 'o', 'r', 'e'};
    EXPECT_TRUE(WriteAll(streams_.client.send, more).has_value());
    EXPECT_TRUE(streams_.client.send.finish().has_value());
  });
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

TEST_F(BlockingStreamTest, AfterATimeOutBothHalvesFailAsCancelled) {
  Wrap(milliseconds(50), nullptr);
  std::vector<uint8_t> buf(64);
  ExpectFailure(recv_->Read(buf), IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
  EXPECT_TRUE(token_.is_cancelled());
  const uint8_t byte = 'x';
  ExpectFailure(send_->Write(std::span(&byte, 1)), IoErrorKind::kCancelled,
                "TAZU Iroh transport cancelled");
  ExpectFailure(recv_->Read(buf), IoErrorKind::kCancelled, "TAZU Iroh transport cancelled");
  auto flushed = send_->Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), IoErrorKind::kCancelled);
  // The IPC reader gives a cancelled read up instead of retrying it.
  auto reader = tazu_rpc::wire::IpcStreamReader::Open(*recv_);
  ASSERT_FALSE(reader.has_value());
  EXPECT_NE(reader.error().message.find("TAZU Iroh transport cancelled"), std::string::npos);
}

TEST_F(BlockingStreamTest, FlushNeedsNoCreditAndAWriteWithoutCreditHitsTheIdleBound) {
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
  Wrap(milliseconds(50), nullptr);
  EXPECT_TRUE(send_->Flush().has_value());
  EXPECT_FALSE(token_.is_cancelled());
  ExpectFailure(send_->Write(chunk), IoErrorKind::kTimedOut, "TAZU Iroh RPC deadline elapsed");
  EXPECT_TRUE(token_.is_cancelled());
}

TEST_F(BlockingStreamTest, OneBytePerIdlePeriodKeepsTheStreamReading) {
  auto budget = FirstRequestBudget::Start(seconds(30));
  budget->mark_answered();
  const auto idle = milliseconds(300);
  Wrap(idle, budget);
  constexpr int kBytes = 20;
  const auto started = Clock::now();
  std::thread peer([&] {
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(milliseconds(25));
      const uint8_t b = static_cast<uint8_t>(i);
      EXPECT_TRUE(WriteAll(streams_.client.send, std::span(&b, 1)).has_value());
    }
    EXPECT_TRUE(streams_.client.send.finish().has_value());
  });
  int received = 0;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = recv_->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().ToString();
    if (*n == 0) break;
    received += static_cast<int>(*n);
  }
  peer.join();
  EXPECT_EQ(received, kBytes);
  // Longer in all than one idle period, yet no read timed out.
  EXPECT_GT(Clock::now() - started, idle);
  EXPECT_FALSE(token_.is_cancelled());
}

TEST_F(BlockingStreamTest, CancellingTheConnectionEndsABlockedReadAndStreamFailuresAreOther) {
  Wrap(seconds(30), nullptr);
  std::vector<uint8_t> buf(64);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    connection_token_.cancel();
  });
  ExpectFailure(recv_->Read(buf), IoErrorKind::kCancelled, "TAZU Iroh transport cancelled");
  canceller.join();

  // A fresh stream whose peer resets its side.
  StreamPair reset = OpenStream(connection_.client, connection_.server);
  CancellationToken live;
  BlockingRecv recv(std::move(reset.server.recv), seconds(30), live, nullptr);
  ASSERT_TRUE(reset.client.send.reset(7).has_value());
  auto n = recv.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), IoErrorKind::kOther);
  EXPECT_FALSE(n.error().ToString().empty());
  EXPECT_FALSE(live.is_cancelled());
}

TEST(FirstRequestBudget, ADeadlinePastTheClocksRangeIsNoDeadline) {
  EXPECT_FALSE(FirstRequestBudget::Start(std::chrono::nanoseconds::max())->deadline().has_value());
  const auto now = Clock::now();
  auto budget = FirstRequestBudget::Start(seconds(30), now);
  ASSERT_TRUE(budget->deadline().has_value());
  EXPECT_EQ(*budget->deadline(), now + seconds(30));
  EXPECT_FALSE(budget->answered());
  EXPECT_FALSE(DeadlineAfter(Clock::time_point::max() - seconds(1), seconds(2)).has_value());
}

}  // namespace
}  // namespace tazu_rpc_iroh
