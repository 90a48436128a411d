#include "tazu_rpc_iroh/stream_task.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/server/client_end_watch.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc_iroh {

namespace detail {

// The part of a stream task that abort() and the job share: the stream's
// places and whom to tell, used once by whichever ends the task first.
struct StreamTaskState {
  std::mutex mu;
  bool ended = false;
  std::shared_ptr<StreamReport> report;
  std::move_only_function<void(TaskOutcome)> done;

  void End(TaskOutcome outcome) {
    std::move_only_function<void(TaskOutcome)> tell;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      if (report) report->Leave();
      tell = std::move(done);
    }
    if (tell) tell(std::move(outcome));
  }
};

}  // namespace detail

namespace {

using tazu_rpc::runtime::CancellationToken;

// The serve loop asks between requests whether the server shuts down.
class TokenSignal final : public tazu_rpc::server::CancellationSignal {
 public:
  explicit TokenSignal(CancellationToken token) : token_(std::move(token)) {}
  bool is_cancelled() const override { return token_.is_cancelled(); }

 private:
  CancellationToken token_;
};

// What the job owns. Destroying it without run() (the runtime dropped the
// job) still gives the permits back and reports the task as failed to join.
class StreamJob {
 public:
  StreamJob(std::shared_ptr<const tazu_rpc::server::RpcServer> server,
            tazu_rpc::wire::RequestLimits requests, AdmittedStream stream,
            std::shared_ptr<detail::StreamTaskState> state)
      : server_(std::move(server)),
        requests_(requests),
        recv_(std::in_place, std::move(stream.recv), stream.report, stream.stream_token),
        send_(std::in_place, std::move(stream.send), stream.report, stream.stream_token),
        report_(std::move(stream.report)),
        identity_(std::move(stream.identity)),
        shutdown_(std::move(stream.shutdown)),
        state_(std::move(state)) {}
  StreamJob(const StreamJob&) = delete;
  StreamJob& operator=(const StreamJob&) = delete;
  ~StreamJob() {
    if (state_)
      Finish(IrohResult<void>(
          std::unexpected(IrohAdapterError::Join("task was cancelled before it could run"))));
  }

  void run() {
    TaskOutcome outcome = IrohResult<void>();
    try {
      serve_logical_stream(*server_, *recv_, *send_, *report_, std::move(identity_), shutdown_, requests_);
    } catch (const std::exception& e) {
      outcome = IrohResult<void>(
          std::unexpected(IrohAdapterError::Join(std::string("task panicked: ") + e.what())));
    } catch (...) {
      outcome = IrohResult<void>(std::unexpected(IrohAdapterError::Join("task panicked")));
    }
    Finish(std::move(outcome));
  }

 private:
  void Finish(TaskOutcome outcome) {
    // The places go back before the stream halves: the peer's credit for
    // another stream on this connection returns only once both halves are
    // dropped, so its next stream always finds this place free.
    auto state = std::move(state_);
    state->End(std::move(outcome));
    recv_.reset();
    send_.reset();
  }

  std::shared_ptr<const tazu_rpc::server::RpcServer> server_;
  const tazu_rpc::wire::RequestLimits requests_;
  std::optional<BlockingRecv> recv_;
  std::optional<BlockingSend> send_;
  std::shared_ptr<StreamReport> report_;
  ConnectionIdentity identity_;
  CancellationToken shutdown_;
  std::shared_ptr<detail::StreamTaskState> state_;
};

}  // namespace

void serve_logical_stream(const tazu_rpc::server::RpcServer& server, BlockingRecv& recv,
                          BlockingSend& send, const StreamReport& report,
                          ConnectionIdentity identity, const CancellationToken& shutdown,
                          const tazu_rpc::wire::RequestLimits& requests) {
  // Each stream operation is a trip to the endpoint's I/O thread and, for a
  // write, usually a packet of its own: the loop reads and writes through
  // buffers, and the writer flushes wherever it waits for the peer, so the
  // peer sees the same bytes at every wait in a few operations, not one per
  // piece of each message.
  {
    tazu_rpc::wire::BufferedSource reader(recv);
    tazu_rpc::wire::BufferedSink writer(send);
    // A call whose stream is reset, or whose connection ends, while it runs
    // is cancelled.
    identity.client_watch = std::make_shared<tazu_rpc::server::CallClientWatch>(
        [&recv](std::function<void()> gone) { return recv.WatchEnd(std::move(gone)); });
    server.serve_with_cancellation(reader, writer, std::move(identity), TokenSignal(shutdown), requests);
  }
  // Ended inside an answer (its peer stopped taking it, or it gave way as
  // it did), or made to give way inside a request while its peer has owed
  // acknowledgements of the answers before for as long as a stall (it left
  // them unread, as admission judges at shutdown): what is still buffered
  // would only wait for a reader that is not there, so it is dropped.
  // Otherwise everything answered reaches the peer before the end of the
  // stream.
  const tazu_rpc::admission::Phase phase = report.phase();
  const std::shared_ptr<const quic::SendWatch>& watch = send.stream().watch();
  const std::optional<std::chrono::nanoseconds> owed = watch ? watch->unacknowledged_for() : std::nullopt;
  const bool unread = phase == tazu_rpc::admission::Phase::kReceivingRequest &&
                      report.given_way() && owed && *owed >= report.stall_after();
  if (phase == tazu_rpc::admission::Phase::kSendingAnswer || unread) {
    (void)send.stream().reset(0);
  } else {
    (void)send.stream().finish();
  }
  (void)recv.stream().stop(0);
}

void StreamTaskHandle::abort() {
  if (state_) state_->End(TaskAborted{});
}

StreamTaskHandle spawn_stream_task(tazu_rpc::runtime::Runtime& runtime, const IrohServer& server,
                                   AdmittedStream stream,
                                   std::move_only_function<void(TaskOutcome)> done) {
  auto state = std::make_shared<detail::StreamTaskState>();
  state->report = stream.report;
  state->done = std::move(done);
  tazu_rpc::wire::RequestLimits requests{.max_request_bytes = server.options().max_request_bytes,
                                         .ledger = server.options().ledger,
                                         .caller = stream.caller,
                                         .room_wait = server.options().request_timeout};
  auto job =
      std::make_unique<StreamJob>(server.rpc_server(), std::move(requests), std::move(stream), state);
  // A stream may hold its thread for as long as its peer keeps it alive. A
  // pool that cannot run every admitted stream at once would leave the later
  // ones queued behind idle peers (their first-request deadlines running)
  // and the other blocking work with them: such a pool gives each stream a
  // thread of its own instead.
  auto serve = [job = std::move(job)]() mutable { job->run(); };
  if (runtime.max_blocking_threads() >= server.options().max_active_streams) {
    runtime.spawn_blocking(std::move(serve));
  } else {
    runtime.spawn_blocking_thread(std::move(serve));
  }
  return StreamTaskHandle(std::move(state));
}

}  // namespace tazu_rpc_iroh
