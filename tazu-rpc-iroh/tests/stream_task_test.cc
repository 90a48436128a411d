// Logical stream tasks over real loopback QUIC streams and the serve loop.
#include "tazu_rpc_iroh/stream_task.h"

#include <gtest/gtest.h>

#include <future>

#include "echo_server.h"
#include "iroh_test_support.h"
#include "logging/log.h"
#include "tazu_rpc/wire/reader.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using tazu_rpc::runtime::CancellationToken;

// Sets up one client and one server endpoint on loopback with a connection between them. Tests
// open streams on it through Start and wait on the returned future.
class StreamTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = *tazu_rpc::runtime::Runtime::New({.io_threads = 1});
    endpoint_ = BindLoopback();
    client_endpoint_ = BindLoopback();
    connection_ = Establish(*client_endpoint_, *endpoint_);
  }

  // Opens a stream from the client with `first_bytes`, admits it and starts
  // its task; the outcome arrives in the returned future.
  std::future<TaskOutcome> Start(const IrohServer& server, quic::BiStream& client,
                                 std::span<const uint8_t> first_bytes) {
    auto opened = Open(connection_.client);
    EXPECT_TRUE(opened.has_value());
    client = std::move(*opened);
    // Written before the server accepts, because a QUIC peer learns of a new stream only when
    // something is sent on it.
    EXPECT_TRUE(WriteAll(client.send, first_bytes).has_value());
    auto accepted = Accept(connection_.server);
    EXPECT_TRUE(accepted.has_value());
    // Made on the first call and then reused, so that all streams of a test count against the same
    // connection.
    if (!connection_streams_) connection_streams_ = server.admission().ConnectionStreams();
    // The stream gets a child of the connection's token, so cancelling connection_token_ ends it
    // without touching shutdown_.
    auto admitted = server.admit_stream(std::move(accepted->send), std::move(accepted->recv),
                                        *connection_streams_, ConnectionIdentity{}, shutdown_,
                                        connection_token_.child());
    EXPECT_TRUE(admitted.has_value());
    // A promise can be moved but not copied. Sharing it lets the callback be copied and keeps the
    // promise alive after Start has returned.
    auto promise = std::make_shared<std::promise<TaskOutcome>>();
    auto outcome = promise->get_future();
    spawn_stream_task(*runtime_, server, std::move(*admitted),
                      [promise](TaskOutcome o) { promise->set_value(std::move(o)); });
    return outcome;
  }

  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  std::shared_ptr<quic::Endpoint> endpoint_, client_endpoint_;
  Pair connection_;
  // Null until the first Start, so read it only after that.
  std::shared_ptr<tazu_rpc::admission::Places> connection_streams_;
  CancellationToken shutdown_;
  CancellationToken connection_token_;
};

// False for an aborted or panicked task as well, since neither holds a result.
bool Succeeded(const TaskOutcome& outcome) {
  auto* result = std::get_if<IrohResult<void>>(&outcome);
  return result && result->has_value();
}

// The server stopped its receive side with code 0: writes fail once the
// stop has arrived.
void ExpectStoppedWithCodeZero(quic::SendStream& send) {
  const std::vector<uint8_t> more(1024, 1);
  // The stop takes time to cross the connection, and writes before it arrives still succeed. The
  // loop therefore goes on until a write fails, then checks that the failure is the stop.
  for (;;) {
    auto written = WriteSome(send, more);
    if (written) continue;
    EXPECT_EQ(written.error().kind(), quic::ErrorKind::kStopped) << written.error().message();
    EXPECT_EQ(written.error().code(), 0u);
    return;
  }
}

TEST_F(StreamTaskTest, ARequestThenTheEndOfInputIsAnsweredFinishedAndStopped) {
  IrohServer server = IrohServer::with_options(EchoServer(), IrohServerOptions());
  quic::BiStream client;
  auto request = EchoRequest(7);
  auto outcome = Start(server, client, request);
  // Ends the input, so the loop finds no further request after the first one and can finish its
  // side, which lets ReadToEnd return.
  ASSERT_TRUE(client.send.finish().has_value());

  auto answer = ReadToEnd(client.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Only a view of the answer's bytes, so `answer` must outlive the source and the reader.
  tazu_rpc::wire::MemorySource source{std::span<const uint8_t>(*answer)};
  auto reader = tazu_rpc::wire::IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  auto message = reader->NextMessage();
  ASSERT_TRUE(message.has_value() && message->has_value());
  EXPECT_EQ(arrow::Int64Array((*message)->batch->column(0)).Value(0), 7);

  // Waits for the task to end. The counts are read right after, so the task must give its places
  // back before it calls the callback.
  EXPECT_TRUE(Succeeded(outcome.get()));
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_EQ(connection_streams_->occupied(), 0u);
}

// Part of a request and then nothing: no progress for the request's window
// (no longer than the stream's idle timeout) ends it.
TEST_F(StreamTaskTest, AStalledRequestEndsAtItsProgressBoundQuietly) {
  IrohServerOptions options;
  // Short, so that the stalled request reaches its bound quickly.
  options.stream_idle_timeout = milliseconds(100);
  IrohServer server = IrohServer::with_options(EchoServer(), options);
  logging::ScopedCapture capture;
  quic::BiStream client;
  // Part of a request, then silence.
  auto request = EchoRequest(1);
  // Four bytes and no finish: the server sees neither a whole request nor the end of input, so
  // only the time bound can end the stream.
  auto outcome = Start(server, client, std::span(request).first(4));

  auto answer = ReadToEnd(client.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The send side is finished cleanly but without an answer, not reset, since a reset would make
  // ReadToEnd fail.
  EXPECT_TRUE(answer->empty());
  ExpectStoppedWithCodeZero(client.send);
  TaskOutcome result = outcome.get();
  EXPECT_TRUE(Succeeded(result));
  // A stall counts as success, and reporting it must therefore log nothing.
  report_stream_result(std::move(result));
  EXPECT_TRUE(capture.sink().WithMessage(kStreamEndedMessage).empty());
  EXPECT_EQ(server.admission().active_streams(), 0u);
}

TEST_F(StreamTaskTest, ShutdownBeforeARequestAndTheConnectionEndingMidRequestBothEndTheStream) {
  IrohServer server = IrohServer::with_options(EchoServer(), IrohServerOptions());
  auto request = EchoRequest(3);

  // Shutdown: the loop looks at it before reading a request.
  shutdown_.cancel();
  quic::BiStream first;
  // The token is already cancelled when the task starts, so even a complete request gets an empty
  // answer.
  auto first_outcome = Start(server, first, request);
  auto answer = ReadToEnd(first.recv);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  EXPECT_TRUE(Succeeded(first_outcome.get()));

  // The connection ends while a request is half read.
  shutdown_ = CancellationToken();
  // The shutdown token was replaced just above; the cancelled one would end this stream too and
  // hide the effect of the connection's token.
  quic::BiStream second;
  // Half a request keeps the task waiting for more bytes, so the cancel below has to interrupt a
  // read.
  auto second_outcome = Start(server, second, std::span(request).first(request.size() / 2));
  connection_token_.cancel();
  EXPECT_TRUE(Succeeded(second_outcome.get()));
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_EQ(connection_streams_->occupied(), 0u);
}

// A pool smaller than the stream limit would queue a stream behind one that
// waits on a silent peer, while both first-request deadlines run.
TEST_F(StreamTaskTest, StreamsBeyondWhatThePoolRunsAtOnceGetThreadsOfTheirOwn) {
  // Replaces the fixture's runtime with one that has a single blocking thread, fewer than the two
  // streams allowed below.
  runtime_ = *tazu_rpc::runtime::Runtime::New({.io_threads = 1, .max_blocking_threads = 1});
  IrohServerOptions options;
  options.max_active_streams = 2;
  // How long the silent stream may keep its thread, and so how long a stream queued behind it
  // would wait.
  options.stream_idle_timeout = std::chrono::seconds(2);
  IrohServer server = IrohServer::with_options(EchoServer(), options);
  auto request = EchoRequest(5);
  quic::BiStream silent, asking;
  // Started first so that it takes the pool's only thread before the asking stream arrives.
  auto silent_outcome = Start(server, silent, std::span(request).first(4));
  auto asking_outcome = Start(server, asking, request);
  ASSERT_TRUE(asking.send.finish().has_value());

  auto answer = ReadToEnd(asking.recv);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // A stream that ran out of time in the queue would still finish cleanly, only with no bytes, so
  // emptiness is the sign to look for.
  EXPECT_FALSE(answer->empty()) << "the second stream waited for the first one's thread";
  EXPECT_TRUE(Succeeded(asking_outcome.get()));
  // The silent stream ends at its own time bound, which is a success like any other quiet stall.
  EXPECT_TRUE(Succeeded(silent_outcome.get()));
  EXPECT_EQ(server.admission().active_streams(), 0u);
}

TEST_F(StreamTaskTest, AJobDroppedBeforeItRunsYieldsJoinAndGivesThePlacesBack) {
  IrohServer server = IrohServer::with_options(EchoServer(), IrohServerOptions());
  // Shut down before the stream is spawned, so its job is dropped without running.
  runtime_->shutdown();
  quic::BiStream client;
  auto request = EchoRequest(3);
  auto outcome = Start(server, client, request);
  // The callback must be called even for a dropped job; if it were destroyed uncalled, the promise
  // would break and get() would throw.
  TaskOutcome result = outcome.get();
  auto* joined = std::get_if<IrohResult<void>>(&result);
  // The drop arrives as an error inside the result, not as an abort or a panic.
  ASSERT_NE(joined, nullptr);
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error().error_class(), "join");
  // The job owned the admitted stream, so dropping it must also free the server's and the
  // connection's place.
  EXPECT_EQ(server.admission().active_streams(), 0u);
  EXPECT_EQ(connection_streams_->occupied(), 0u);
}

}  // namespace
}  // namespace tazu_rpc_iroh
