#include "corvane_server/session/worker.h"

#include <exception>
#include <string>
#include <utility>

#include "logging/log.h"
#include "tazu_rpc/debug_text.h"

namespace corvane_server::session {
namespace {

// Set by a job that asked the worker to rest after it; read by the next take
// on the same thread.
thread_local bool t_rest_after_job = false;
// The job running on this worker thread, while it runs.
thread_local detail::RunningJob* t_running_job = nullptr;

}  // namespace

void SessionWorker::rest_after_job() { t_rest_after_job = true; }

Result<void> SessionWorker::cancel_through(backend::CancelHandlePtr handle) {
  if (t_running_job == nullptr || !handle) return {};
  if (!t_running_job->cancel_through(std::move(handle)))
    return std::unexpected(detail::caller_gone());
  return {};
}

namespace detail {

JobQueue::Offer JobQueue::offer(SessionJob& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!receiver_open_) return Offer::kStopped;
    if (jobs_.size() >= capacity_) return Offer::kFull;
    jobs_.push_back(std::move(job));
  }
  consumer_.unpark();
  changed_.notify_all();
  return Offer::kAccepted;
}

std::optional<SessionJob> JobQueue::take() {
  const bool rest = std::exchange(t_rest_after_job, false);
  std::unique_lock<std::mutex> lock(mu_);
  while (jobs_.empty() && sender_open_) {
    lock.unlock();
    if (rest) {
      consumer_.park_without_spin();
    } else {
      consumer_.park();
    }
    lock.lock();
  }
  if (jobs_.empty()) return std::nullopt;
  SessionJob job = std::move(jobs_.front());
  jobs_.pop_front();
  changed_.notify_all();
  return job;
}

void JobQueue::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sender_open_ = false;
  }
  consumer_.unpark();
}

std::deque<SessionJob> JobQueue::close_receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_open_ = false;
  changed_.notify_all();
  return std::exchange(jobs_, {});
}

void JobQueue::wait_until_waiting(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return jobs_.size() == count; });
}

size_t JobQueue::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

AdbcError worker_queue_full() {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_STATE, "session worker queue is full");
}

AdbcError worker_stopped() {
  return backend::MakeAdbcError(ADBC_STATUS_INTERNAL, "session worker stopped");
}

AdbcError worker_timed_out(runtime::Duration timeout) {
  return backend::MakeAdbcError(
      ADBC_STATUS_TIMEOUT, "downstream operation exceeded " + tazu_rpc::FormatDuration(timeout));
}

AdbcError caller_gone() {
  return backend::MakeAdbcError(ADBC_STATUS_CANCELLED, "the caller went away");
}

tazu_rpc::server::CallCancellation* caller_cancellation() {
  return tazu_rpc::server::CallCancellation::current();
}

void RunningJob::begin(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = ticket;
  cancel_asked_ = false;
}

void RunningJob::end() {
  backend::CancelHandlePtr released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = 0;
    cancel_asked_ = false;
    released = std::move(through_);
  }
}

bool RunningJob::cancel_through(backend::CancelHandlePtr handle) {
  backend::CancelHandlePtr released;
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_asked_) return false;
  released = std::exchange(through_, std::move(handle));
  return true;
}

void RunningJob::cancel(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ != ticket) return;
  cancel_asked_ = true;
  // The driver reports a cancel it cannot make; the caller's answer is its
  // own either way.
  if (through_) (void)through_->cancel();
}

RunningJobScope::RunningJobScope(RunningJob& running, uint64_t ticket) : running_(running) {
  running_.begin(ticket);
  t_running_job = &running_;
}

RunningJobScope::~RunningJobScope() {
  t_running_job = nullptr;
  running_.end();
}

}  // namespace detail

namespace {

// Closes the receiving end however the loop ends, releasing the jobs still
// queued unrun on this thread: their callers learn "session worker stopped".
struct ReceiverCloser {
  detail::JobQueue& queue;
  ~ReceiverCloser() {
    std::deque<detail::SessionJob> unrun = queue.close_receiver();
    unrun.clear();
  }
};

void RunWorkerLoop(const std::shared_ptr<detail::JobQueue>& queue) {
  ReceiverCloser closer{*queue};
  try {
    while (std::optional<detail::SessionJob> job = queue->take()) {
      // Moved out, so that the job's arguments and references go here, on
      // the worker, once it has run.
      detail::SessionJob run = *std::move(job);
      run();
    }
  } catch (const std::exception& e) {
    logging::Log(logging::Level::kError, "corvane_server",
                 "session worker stopped by a failing job", {{"error", e.what()}});
  } catch (...) {
    logging::Log(logging::Level::kError, "corvane_server",
                 "session worker stopped by a failing job", {{"error", "unknown exception"}});
  }
}

}  // namespace

Result<std::unique_ptr<SessionWorker>> SessionWorker::start(runtime::Duration timeout,
                                                            runtime::EnvPtr env) {
  auto queue = std::make_shared<detail::JobQueue>(kQueueCapacity);
  std::error_code started = env->start_thread(kThreadName, [queue]() { RunWorkerLoop(queue); });
  if (started) {
    return backend::Fail(ADBC_STATUS_INTERNAL, "start session worker: " + started.message());
  }
  return std::unique_ptr<SessionWorker>(new SessionWorker(std::move(queue), timeout, std::move(env)));
}

SessionWorker::~SessionWorker() { queue_->close_sender(); }

}  // namespace corvane_server::session
