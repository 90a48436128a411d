// The logical stream task: one admitted bidirectional stream carries one RPC
// conversation, served by the synchronous serve loop on a blocking thread
// over the stream's blocking adapters.
//
// The stream's places were taken when it was admitted, so time the job
// spends queued for a pool thread counts against its first request. The
// job serves until the input ends, a deadline passes, the stream's token is
// cancelled (it gave way, or its connection ends), the stream fails or
// (between requests) the shutdown token is cancelled; then it finishes the
// send side (or, ended inside an answer, resets it) and stops the receive
// side with code 0, ignoring failures of either. How the serve loop ended
// is never the task's outcome: the task succeeds unless the job threw or
// was dropped before it ran (IrohAdapterError::Join).
#pragma once

#include <functional>

#include "tazu_rpc/runtime.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc_iroh/blocking_stream.h"
#include "tazu_rpc_iroh/reporting.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {

// The job, on the calling (blocking) thread: serve (each request bounded by
// `requests`), finish (or reset when it ended inside an answer, as `report`
// tells), stop(0).
void serve_logical_stream(const tazu_rpc::server::RpcServer& server, BlockingRecv& recv,
                          BlockingSend& send, const StreamReport& report, ConnectionIdentity identity,
                          const tazu_rpc::runtime::CancellationToken& shutdown,
                          const tazu_rpc::wire::RequestLimits& requests = {});

namespace detail {
struct StreamTaskState;
}  // namespace detail

// A started stream task. abort() tears the task down: unless it has already
// ended, both places come back at once and `done` gets TaskAborted. A job that is already running is detached, not
// stopped: it keeps its thread until its serve loop returns (the stream
// token or the connection's end makes its next wait fail) and then finishes
// and stops the stream as usual, without a second outcome.
class StreamTaskHandle {
 public:
  StreamTaskHandle() = default;
  explicit StreamTaskHandle(std::shared_ptr<detail::StreamTaskState> state)
      : state_(std::move(state)) {}
  void abort();

 private:
  std::shared_ptr<detail::StreamTaskState> state_;
};

// Starts the task of an admitted stream on `runtime`'s blocking pool, or on
// a thread of its own when the pool cannot run max_active_streams jobs at
// once. When the job has returned, or was dropped without running, the
// stream's places are given back (before its halves are dropped) and `done`
// gets the outcome (on the job's thread, or wherever the job was dropped),
// exactly once whichever of that and abort() comes first.
StreamTaskHandle spawn_stream_task(tazu_rpc::runtime::Runtime& runtime, const IrohServer& server,
                                   AdmittedStream stream,
                                   std::move_only_function<void(TaskOutcome)> done);

}  // namespace tazu_rpc_iroh
