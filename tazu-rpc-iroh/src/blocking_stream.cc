#include "tazu_rpc_iroh/blocking_stream.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tazu_rpc/wire/request_limits.h"

namespace tazu_rpc_iroh {

namespace {

using tazu_rpc::io::IoError;
using tazu_rpc::io::IoErrorKind;
using tazu_rpc::runtime::CancellationToken;
namespace admission = tazu_rpc::admission;

std::unexpected<IoError> Failure(IoErrorKind kind, std::string_view text) {
  return std::unexpected(IoError(kind, std::string(text)));
}

std::expected<size_t, IoError> FromStream(quic::Result<size_t> result) {
  if (result) return *result;
  return Failure(IoErrorKind::kOther, result.error().message());
}

// One wait: the operation's completion, the token's cancellation and the
// bound all wake the same condition variable.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<quic::Result<size_t>> result;
  bool cancelled = false;
};

using StartOperation = std::function<quic::Operation(quic::Completion<size_t>)>;

// The wait ends at the report's deadline; passing it, the deadline is asked
// again, since progress may have moved it.
std::expected<size_t, IoError> Wait(const CancellationToken& token, const StreamReport* report,
                                    const StartOperation& start) {
  if (token.is_cancelled()) return Failure(IoErrorKind::kCancelled, kTransportCancelled);
  auto state = std::make_shared<WaitState>();
  // Runs at once, here, when the token was cancelled meanwhile.
  tazu_rpc::runtime::CancelRegistration registration = token.on_cancel([state] {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    state->cv.notify_all();
  });
  quic::Operation operation = start([state](quic::Result<size_t> result) {
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->cv.notify_all();
  });

  std::unique_lock lock(state->mu);
  auto settled = [&] { return state->result.has_value() || state->cancelled; };
  bool timed_out = false;
  for (;;) {
    const std::optional<Clock::time_point> deadline = report ? report->Deadline() : std::nullopt;
    if (!deadline) {
      state->cv.wait(lock, settled);
      break;
    }
    if (state->cv.wait_until(lock, *deadline, settled)) break;
    // Unmoved, or passed by the report's own clock: the wait is over.
    const std::optional<Clock::time_point> again = report->Deadline();
    if (again && (*again == *deadline || *again <= report->now())) {
      timed_out = true;
      break;
    }
  }
  if (!state->result) {
    lock.unlock();
    // The operation is withdrawn unless its completion won the race; then
    // its outcome is the call's (a read that took bytes must report them).
    if (operation.cancel()) {
      registration.reset();
      if (timed_out) {
        // A request that outlasted a bound of its own is told so on the
        // stream, which then ends; any other deadline ends the stream now.
        if (const auto passed = report->request_bound_passed()) {
          const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(passed->limit);
          return std::unexpected(IoError::Wrapping(passed->bound == admission::RequestBound::kHead
                                                       ? tazu_rpc::wire::request_head_timed_out(limit)
                                                       : tazu_rpc::wire::request_timed_out(limit),
                                                   IoErrorKind::kTimedOut));
        }
        token.cancel();
        return Failure(IoErrorKind::kTimedOut, kRpcDeadlineElapsed);
      }
      return Failure(IoErrorKind::kCancelled, kTransportCancelled);
    }
    lock.lock();
    state->cv.wait(lock, [&] { return state->result.has_value(); });
  }
  return FromStream(std::move(*state->result));
}

// How long a stream's sets let it go without progress before it is
// stalled: the rules of the first place it holds (its sets judge streams
// alike), admission's own for a stream that holds none.
admission::Duration StallAfterOf(std::initializer_list<const admission::Place*> places) {
  for (const admission::Place* place : places) {
    if (*place) return place->rules().shedding.stall_after;
  }
  return admission::Shedding{}.stall_after;
}

}  // namespace

StreamReport::StreamReport(admission::Place server_wide, admission::Place connection,
                           admission::Now now, admission::Place address)
    : server_wide_(std::move(server_wide)),
      connection_(std::move(connection)),
      address_(std::move(address)),
      now_(std::move(now)),
      stall_after_(StallAfterOf({&server_wide_, &connection_, &address_})) {}

void StreamReport::Enter(admission::Phase phase) {
  const Clock::time_point at = now_();
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().Enter(phase, at);
  if (connection_) connection_.track().Enter(phase, at);
}

void StreamReport::Moved(admission::Direction direction, uint64_t bytes) {
  const Clock::time_point at = now_();
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().Moved(direction, bytes, at);
  if (connection_) connection_.track().Moved(direction, bytes, at);
}

void StreamReport::SetBuffered(bool buffered) {
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().SetBuffered(buffered);
  if (connection_) connection_.track().SetBuffered(buffered);
}

void StreamReport::BeganRequest(bool head) {
  const Clock::time_point at = now_();
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().BeganRequest(at, head);
  if (connection_) connection_.track().BeganRequest(at, head);
}

void StreamReport::HeadArrived() {
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().HeadArrived();
  if (connection_) connection_.track().HeadArrived();
}

void StreamReport::ExpectFromPeer(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (server_wide_) server_wide_.track().ExpectFromPeer(bytes);
  if (connection_) connection_.track().ExpectFromPeer(bytes);
}

std::optional<admission::PassedRequestBound> StreamReport::request_bound_passed() const {
  std::lock_guard lock(mu_);
  return server_wide_.request_bound_passed();
}

std::optional<Clock::time_point> StreamReport::Deadline() const {
  std::lock_guard lock(mu_);
  return server_wide_.Deadline();
}

admission::Phase StreamReport::phase() const {
  std::lock_guard lock(mu_);
  return server_wide_ ? server_wide_.track().phase() : last_phase_;
}

bool StreamReport::answered() const {
  std::lock_guard lock(mu_);
  return server_wide_ && server_wide_.track().answered();
}

bool StreamReport::given_way() const {
  std::lock_guard lock(mu_);
  return server_wide_.given_way() || connection_.given_way() || address_.given_way();
}

void StreamReport::Leave() {
  admission::Place server_wide, connection, address;
  {
    std::lock_guard lock(mu_);
    if (server_wide_) last_phase_ = server_wide_.track().phase();
    server_wide = std::move(server_wide_);
    connection = std::move(connection_);
    address = std::move(address_);
  }
  connection.Leave();
  address.Leave();
  server_wide.Leave();
}

BlockingRecv::BlockingRecv(quic::RecvStream stream, std::shared_ptr<StreamReport> report,
                           CancellationToken token)
    : stream_(std::move(stream)), report_(std::move(report)), token_(std::move(token)) {}

void BlockingRecv::BetweenRequests(bool between) {
  between_ = between;
  next_begun_ = false;
}

void BlockingRecv::HeadRead() {
  if (report_) report_->HeadArrived();
}

void BlockingRecv::BodyAhead(uint64_t bytes) {
  if (report_) report_->ExpectFromPeer(bytes);
}

struct BlockingRecv::Ahead {
  std::mutex mu;
  std::condition_variable settled;
  // Read ahead and not yet taken: stash[from..].
  std::vector<uint8_t> stash;
  size_t from = 0;
  bool finished = false;               // the peer's end of its sending
  std::optional<std::string> failed;   // a reset, the connection's end
  bool reading = false;                // a read is pending
  bool stopping = false;               // the watch is over
  quic::Operation op;  // the pending read's
  uint64_t issued = 0;  // reads issued, the last one's number
  std::function<void()> gone;
  std::array<uint8_t, 16 * 1024> chunk{};

  // Issues the next read; under no lock.
  static void Issue(const std::shared_ptr<Ahead>& a, quic::RecvStream* stream) {
    uint64_t mine = 0;
    {
      std::lock_guard lock(a->mu);
      mine = ++a->issued;
    }
    quic::Operation op = stream->read(a->chunk, [a, stream](quic::Result<size_t> result) {
      bool again = false;
      {
        std::lock_guard lock(a->mu);
        if (result && *result > 0) {
          a->stash.insert(a->stash.end(), a->chunk.begin(), a->chunk.begin() + static_cast<std::ptrdiff_t>(*result));
          again = !a->stopping && a->stash.size() - a->from < kWatchAhead;
        } else if (result) {
          a->finished = true;
        } else {
          a->failed = result.error().message();
          // Told under the lock, so that no end is told once the watch is
          // over.
          if (!a->stopping && a->gone) a->gone();
        }
        if (!again) {
          a->reading = false;
          a->settled.notify_all();
        }
      }
      if (again) Issue(a, stream);
    });
    std::lock_guard lock(a->mu);
    // A later read's operation is the one pending (this one's completion
    // issued it already).
    if (a->issued != mine) return;
    if (a->stopping && a->reading) {
      if (op.cancel()) {
        a->reading = false;
        a->settled.notify_all();
      }
      return;
    }
    a->op = std::move(op);
  }
};

std::shared_ptr<void> BlockingRecv::WatchEnd(std::function<void()> gone) {
  if (!ahead_) ahead_ = std::make_shared<Ahead>();
  std::shared_ptr<Ahead> a = ahead_;
  {
    std::lock_guard lock(a->mu);
    // Ended already, or as much read ahead as it holds: nothing more to
    // learn by reading.
    if (a->finished || a->failed || a->reading || a->stash.size() - a->from >= kWatchAhead) return nullptr;
    a->stopping = false;
    a->reading = true;
    a->gone = std::move(gone);
  }
  Ahead::Issue(a, &stream_);
  // Released: the pending read is withdrawn, or its completion awaited, so
  // that nothing reads the stream but the serve loop from then on.
  return std::shared_ptr<void>(nullptr, [a](void*) {
    std::unique_lock lock(a->mu);
    a->stopping = true;
    a->gone = nullptr;
    if (a->reading && a->op.cancel()) a->reading = false;
    a->settled.wait(lock, [&] { return !a->reading; });
  });
}

std::expected<size_t, IoError> BlockingRecv::Read(std::span<uint8_t> buffer) {
  const bool awaiting = between_ && !next_begun_;
  // What a watch read ahead comes first: its bytes, then the end it met.
  if (ahead_) {
    std::optional<std::expected<size_t, IoError>> taken;
    {
      std::lock_guard lock(ahead_->mu);
      if (ahead_->from < ahead_->stash.size()) {
        const size_t n = std::min(buffer.size(), ahead_->stash.size() - ahead_->from);
        std::copy_n(ahead_->stash.begin() + static_cast<std::ptrdiff_t>(ahead_->from), n, buffer.begin());
        ahead_->from += n;
        if (ahead_->from == ahead_->stash.size()) {
          ahead_->stash.clear();
          ahead_->from = 0;
        }
        taken = n;
      } else if (ahead_->failed) {
        taken = Failure(IoErrorKind::kOther, *ahead_->failed);
      } else if (ahead_->finished) {
        taken = size_t{0};
      }
    }
    if (taken) {
      if (report_ && *taken && **taken > 0) {
        report_->Moved(admission::Direction::kFromPeer, **taken);
        report_->BeganRequest(between_);
        next_begun_ = between_;
      }
      return *std::move(taken);
    }
  }
  if (!report_) {
    return Wait(token_, nullptr,
                [&](quic::Completion<size_t> done) { return stream_.read(buffer, std::move(done)); });
  }
  report_->SetBuffered(false);
  if (awaiting && !report_->answered()) {
    // Overdue before the wait begins: the first request never came.
    const std::optional<Clock::time_point> deadline = report_->Deadline();
    if (deadline && *deadline <= report_->now()) {
      token_.cancel();
      return Failure(IoErrorKind::kTimedOut, kFirstRequestDeadlineElapsed);
    }
  }
  report_->Enter(awaiting ? admission::Phase::kAwaitingRequest : admission::Phase::kReceivingRequest);
  auto read = Wait(token_, report_.get(),
                   [&](quic::Completion<size_t> done) { return stream_.read(buffer, std::move(done)); });
  if (read && *read > 0) {
    report_->Moved(admission::Direction::kFromPeer, *read);
    // A request's first bytes start its clock; a request stream's first
    // message is its head.
    report_->BeganRequest(between_);
    next_begun_ = between_;
  }
  if (read) report_->Enter(admission::Phase::kInCall);
  return read;
}

BlockingSend::BlockingSend(quic::SendStream stream, std::shared_ptr<StreamReport> report,
                           CancellationToken token)
    : stream_(std::move(stream)), report_(std::move(report)), token_(std::move(token)) {}

std::expected<size_t, IoError> BlockingSend::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty() || !report_) {
    return Wait(token_, report_.get(),
                [&](quic::Completion<size_t> done) { return stream_.write(bytes, std::move(done)); });
  }
  report_->Enter(admission::Phase::kSendingAnswer);
  auto written = Wait(token_, report_.get(),
                      [&](quic::Completion<size_t> done) { return stream_.write(bytes, std::move(done)); });
  if (written) {
    report_->Moved(admission::Direction::kToPeer, *written);
    report_->Enter(admission::Phase::kInCall);
  }
  return written;
}

std::expected<void, IoError> BlockingSend::Flush() {
  if (token_.is_cancelled()) return Failure(IoErrorKind::kCancelled, kTransportCancelled);
  if (auto flushed = stream_.flush(); !flushed) {
    return Failure(IoErrorKind::kOther, flushed.error().message());
  }
  return {};
}

}  // namespace tazu_rpc_iroh
