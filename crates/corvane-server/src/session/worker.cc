/*
 * Runs a session's jobs one after another on a thread of its own and lets other threads cancel the
 * one that is running. JobQueue carries jobs from the callers to RunWorkerLoop, which goes on
 * until the sending end is closed and the queue is drained, or until a job throws. RunningJob
 * keeps the ticket, cancel handle and deadline of the job in hand under one mutex, and
 * RunningJobScope sets and clears them around the work. A job begun as unwaited gets a deadline,
 * which the UnwaitedDeadlines thread shared by an Env enforces through the same RunningJob.
 */
#include "corvane_server/session/worker.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// Lets a later cancel reach the driver through the handle. Outside a running job, or with a null
// handle, there is nothing to register and the call succeeds. It fails if a cancel has already
// been asked for, so that the job can stop before it starts work nobody wants.
Result<void> SessionWorker::cancel_through(backend::CancelHandlePtr handle) {
  if (t_running_job == nullptr || !handle) return {};
  if (!t_running_job->cancel_through(std::move(handle)))
    return std::unexpected(detail::caller_gone());
  return {};
}

uint64_t SessionWorker::current_ticket() {
  return t_running_job == nullptr ? 0 : t_running_job->running();
}

bool SessionWorker::current_job_cancelled() {
  return t_running_job != nullptr && t_running_job->cancel_asked();
}

namespace detail {

// Moves from the job only when it is accepted; after kFull or kStopped the caller still holds it
// intact.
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

// Gives out the jobs still queued after close_sender, and returns nothing only once the queue is
// empty and the sender closed.
std::optional<SessionJob> JobQueue::take() {
  // Reading the flag clears it, so one request to rest covers one take.
  const bool rest = std::exchange(t_rest_after_job, false);
  std::unique_lock<std::mutex> lock(mu_);
  while (jobs_.empty() && sender_open_) {
    // An offer or close may come between this unlock and the park. Its unpark must then make the
    // park return at once, or the job would lie unseen; the loop checks the queue again after each
    // wake.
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

// Later offers get kStopped. The unrun jobs go to the caller, so that their destructors do not run
// under the lock.
std::deque<SessionJob> JobQueue::close_receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_open_ = false;
  changed_.notify_all();
  return std::exchange(jobs_, {});
}

void JobQueue::wait_until_waiting(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for exactly this length, not at least this length.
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

// The previous handle is moved into a variable declared outside the locked block, so it is
// released after the mutex is.
void RunningJob::begin(uint64_t ticket, bool unwaited) {
  std::optional<runtime::Instant> deadline;
  if (unwaited && deadlines_) deadline = runtime::deadline_after(deadlines_->now(), timeout_);
  backend::CancelHandlePtr released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = ticket;
    cancel_asked_ = false;
    // An adopt can come before its job begins; the ticket is remembered and the deadline dropped
    // here, as adopt itself does for a job already running.
    if (ticket == adopted_) deadline.reset();
    deadline_ = deadline;
    released = std::move(through_);
  }
  // Comes after the deadline is stored, so that a scan woken by it finds the deadline.
  if (deadline) deadlines_->armed(*deadline);
}

void RunningJob::end() {
  backend::CancelHandlePtr released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = 0;
    cancel_asked_ = false;
    deadline_.reset();
    released = std::move(through_);
  }
}

uint64_t RunningJob::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool RunningJob::cancel_asked() {
  std::lock_guard<std::mutex> lock(mu_);
  return cancel_asked_;
}

// The check and the store share the mutex with cancel, so either the cancel finds this handle or
// this call sees that a cancel was asked. The replaced handle is declared before the lock and so
// is released after it.
bool RunningJob::cancel_through(backend::CancelHandlePtr handle) {
  backend::CancelHandlePtr released;
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_asked_) return false;
  released = std::exchange(through_, std::move(handle));
  return true;
}

void RunningJob::cancel(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  // A late cancel must not hit the next job: with ticket 8 running, a cancel of 7 does nothing.
  // Ticket 0 stands for no job and matches none.
  if (running_ != ticket || running_ == 0) return;
  cancel_asked_ = true;
  // The driver reports a cancel it cannot make; the caller's answer is its
  // own either way.
  if (through_) (void)through_->cancel();
}

void RunningJob::adopt(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  adopted_ = ticket;
  if (running_ == ticket) deadline_.reset();
}

// Returns the deadline while it is still ahead, and nothing when there is none or it has just been
// acted on. A deadline equal to now counts as past; it is cleared first, so one deadline cancels
// once.
std::optional<runtime::Instant> RunningJob::cancel_if_past(runtime::Instant now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!deadline_ || running_ == 0) return std::nullopt;
  if (now < *deadline_) return deadline_;
  deadline_.reset();
  cancel_asked_ = true;
  if (through_) (void)through_->cancel();
  return std::nullopt;
}

RunningJobScope::RunningJobScope(RunningJob& running, uint64_t ticket, bool unwaited) : running_(running) {
  running_.begin(ticket, unwaited);
  t_running_job = &running_;
}

// The rest of the job runs under a newly issued ticket, with the earlier cancel flag and handle
// cleared and a deadline set if there is a thread to watch it.
void RunningJobScope::go_on_unwaited() { running_.begin(running_.issue(), /*unwaited=*/true); }

// The thread holds its own reference to this state, so the state outlives the UnwaitedDeadlines
// object that started the thread.
struct UnwaitedDeadlines::State {
  // The longest sleep while a deadline is ahead: one 250 ms away on a clock in step with the
  // steady one takes sleeps of about 100, 100 and 50 ms.
  static constexpr runtime::Duration kRecheck = std::chrono::milliseconds(100);
  explicit State(runtime::EnvPtr env) : env(std::move(env)) {}
  const runtime::EnvPtr env;
  runtime::Parker parker;
  // What the thread sleeps until; max while it scans or has nothing to
  // wait for, so that a job arming meanwhile wakes it.
  std::atomic<runtime::Instant> sleeping_until{runtime::Instant::max()};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<std::weak_ptr<RunningJob>> watched;  // under mu

  void run() {
    while (!stopped.load(std::memory_order_acquire)) {
      sleeping_until.store(runtime::Instant::max(), std::memory_order_release);
      const runtime::Instant now = env->now();
      runtime::Instant next = runtime::Instant::max();
      {
        // The lock order is this mutex, then each job's own inside cancel_if_past; taking them the
        // other way round could deadlock.
        std::lock_guard<std::mutex> lock(mu);
        std::erase_if(watched, [&](const std::weak_ptr<RunningJob>& weak) {
          std::shared_ptr<RunningJob> running = weak.lock();
          if (!running) return true;
          if (std::optional<runtime::Instant> ahead = running->cancel_if_past(now)) next = std::min(next, *ahead);
          return false;
        });
      }
      // A job that armed during the scan compared its deadline with max and has already unparked,
      // so the park below must return at once for it to be seen.
      sleeping_until.store(next, std::memory_order_release);
      if (next == runtime::Instant::max()) {
        parker.park_without_spin();
      } else {
        // On the steady clock, looking at the Env's again at least every
        // kRecheck: a waiter on the Env's clock this is not (a test's clock
        // moves when its callers wait), and a deadline moved by hand is
        // still seen.
        const runtime::Duration left = std::clamp<runtime::Duration>(next - env->now(), runtime::Duration::zero(), kRecheck);
        (void)parker.park_until(runtime::SteadyClock::now() + left);
      }
    }
  }
};

// Shares one instance per Env for as long as somebody holds it. Returns null when the thread
// cannot be started, so users must allow for running without deadlines.
std::shared_ptr<UnwaitedDeadlines> UnwaitedDeadlines::For(const runtime::EnvPtr& env) {
  static std::mutex mu;
  static std::map<runtime::Env*, std::weak_ptr<UnwaitedDeadlines>>* by_env =
      new std::map<runtime::Env*, std::weak_ptr<UnwaitedDeadlines>>();
  std::lock_guard<std::mutex> lock(mu);
  // A live entry keeps its Env alive through the state, so its address cannot belong to a newer
  // Env; expired entries go before the lookup.
  std::erase_if(*by_env, [](const auto& entry) { return entry.second.expired(); });
  if (auto found = by_env->find(env.get()); found != by_env->end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  auto state = std::make_shared<State>(env);
  if (env->start_thread("corvane-unwaited", [state] { state->run(); })) return nullptr;
  std::shared_ptr<UnwaitedDeadlines> made(new UnwaitedDeadlines(state));
  (*by_env)[env.get()] = made;
  return made;
}

UnwaitedDeadlines::~UnwaitedDeadlines() {
  // Set before the unpark, so that the woken thread sees it and leaves its loop. Nobody joins the
  // thread.
  state_->stopped.store(true, std::memory_order_release);
  state_->parker.unpark();
}

runtime::Instant UnwaitedDeadlines::now() const { return state_->env->now(); }

void UnwaitedDeadlines::watch(const std::shared_ptr<RunningJob>& running) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->watched.push_back(running);
}

void UnwaitedDeadlines::armed(runtime::Instant deadline) {
  // A thread sleeping until second 12 is woken for a deadline at 10, but not for one at 15, which
  // its next scan will find.
  if (deadline < state_->sleeping_until.load(std::memory_order_acquire)) state_->parker.unpark();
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

void RunWorkerLoop(const std::shared_ptr<detail::JobQueue>& queue, CoreShare* share) {
  // Declared outside the try block, so the queue closes after a failure has been logged.
  ReceiverCloser closer{*queue};
  try {
    while (std::optional<detail::SessionJob> job = queue->take()) {
      // Moved out, so that the job's arguments and references go here, on
      // the worker, once it has run.
      detail::SessionJob run = *std::move(job);
      // The job waits here, at the head of its session's queue, while its
      // caller runs its share of jobs and another caller's job waits.
      CoreShare::Running place = share != nullptr ? share->enter() : CoreShare::Running();
      // The place is declared after the job and so is given up before the job's captures are
      // destroyed.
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
                                                            runtime::EnvPtr env,
                                                            std::shared_ptr<CoreShare> share) {
  auto queue = std::make_shared<detail::JobQueue>(kQueueCapacity);
  std::error_code started =
      env->start_thread(kThreadName, [queue, share = std::move(share)]() { RunWorkerLoop(queue, share.get()); });
  if (started) {
    return backend::Fail(ADBC_STATUS_INTERNAL, "start session worker: " + started.message());
  }
  std::unique_ptr<SessionWorker> worker(new SessionWorker(std::move(queue), timeout, std::move(env)));
  if (const auto& deadlines = worker->running_->deadlines()) deadlines->watch(worker->running_);
  return worker;
}

// Does not wait for the thread: jobs already queued still run, and then the loop ends by itself.
SessionWorker::~SessionWorker() { queue_->close_sender(); }

}  // namespace corvane_server::session
