#include "tazu_rpc/runtime.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/log.h"
#include "runtime_asio.h"
#include "tazu_rpc/wire/held_flush.h"

namespace tazu_rpc::runtime {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tazu_rpc.runtime";
thread_local Runtime* current_runtime = nullptr;
// Whether this thread serves the event loop: an I/O thread or a stand-in.
thread_local bool serves_loop = false;
}  // namespace

// ---------------------------------------------------------------------------
// Cancellation tokens

namespace detail {

struct TokenNode {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by cancel(), so that a registration dropped on
  // another thread meanwhile can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::vector<std::weak_ptr<TokenNode>> children;

  void cancel() {
    std::vector<std::weak_ptr<TokenNode>> to_cancel;
    {
      std::unique_lock lock(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      to_cancel.swap(children);
      cv.notify_all();
      while (!callbacks.empty()) {
        auto first = callbacks.begin();
        uint64_t id = first->first;
        std::function<void()> callback = std::move(first->second);
        callbacks.erase(first);
        running_id = id;
        running_thread = std::this_thread::get_id();
        lock.unlock();
        try {
          callback();
        } catch (...) {
          logging::Log(logging::Level::kError, kTarget, "cancellation callback threw");
        }
        lock.lock();
        running_id = 0;
        cv.notify_all();
      }
    }
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!node_) return;
  {
    std::unique_lock lock(node_->mu);
    if (node_->callbacks.erase(id_) == 0 && node_->running_thread != std::this_thread::get_id()) {
      node_->cv.wait(lock, [&] { return node_->running_id != id_; });
    }
  }
  node_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::TokenNode>();
  std::lock_guard lock(node_->mu);
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    node->cancelled.store(true);
  } else {
    std::erase_if(node_->children, [](const auto& weak) { return weak.expired(); });
    node_->children.push_back(node);
  }
  return CancellationToken(std::move(node));
}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return node_->cancelled.load(std::memory_order_acquire);
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(node_->mu);
    if (!node_->cancelled.load(std::memory_order_relaxed)) {
      uint64_t id = node_->next_id++;
      node_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(node_, id);
    }
  }
  callback();
  return CancelRegistration();
}

void CancellationToken::wait() const {
  std::unique_lock lock(node_->mu);
  wire::wait_releasing(node_->cv, lock,
                       [&] { return node_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(node_->mu);
  return wire::wait_for_releasing(node_->cv, lock, timeout,
                                  [&] { return node_->cancelled.load(std::memory_order_relaxed); });
}

// ---------------------------------------------------------------------------
// Blocking pool

namespace {

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(Runtime* owner, size_t max_threads, std::chrono::milliseconds keep_alive)
      : owner_(owner), max_threads_(max_threads), keep_alive_(keep_alive) {}

  void submit(std::move_only_function<void()> job) {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
      to_join.swap(finished_);
      if (queue_.size() > idle_ && threads_ - alone_ < max_threads_) {
        start_thread_locked();
      } else {
        work_cv_.notify_one();
      }
    }
    for (auto& t : to_join) t.join();
  }

  // A thread of its own for `job`, beyond max_threads; stop() waits for it
  // like any pool thread. Dropped after stop() began or when the system
  // refuses the thread.
  void run_alone(std::move_only_function<void()> job) {
    // Held apart, so that a job the system gives no thread is destroyed
    // outside the lock (its captures may do anything).
    auto held = std::make_shared<std::move_only_function<void()>>(std::move(job));
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      to_join.swap(finished_);
      if (start_locked([self = shared_from_this(), held] { self->alone(std::move(*held)); })) ++alone_;
    }
    for (auto& t : to_join) t.join();
  }

  size_t max_threads() const { return max_threads_; }

  // Waits for every thread but the caller's to end.
  void stop() {
    std::vector<std::thread> to_join;
    std::optional<std::thread> self;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      work_cv_.notify_all();
      const bool in_pool = current_pool == this;
      done_cv_.wait(lock, [&] { return threads_ == (in_pool ? 1u : 0u); });
      to_join.swap(finished_);
      if (in_pool) {
        for (auto it = live_.begin(); it != live_.end(); ++it) {
          if (it->get_id() == std::this_thread::get_id()) {
            it->detach();
            live_.erase(it);
            break;
          }
        }
      }
    }
    for (auto& t : to_join) t.join();
  }

  size_t thread_count() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  size_t idle_count() const {
    std::lock_guard lock(mu_);
    return idle_;
  }

 private:
  static thread_local BlockingPool* current_pool;

  void start_thread_locked() {
    if (!start_locked([self = shared_from_this()] { self->worker(); })) work_cv_.notify_one();
  }

  // Starts a counted thread running `body`; false, logged, when the system
  // refuses it.
  template <typename Body>
  bool start_locked(Body body) {
    auto it = live_.emplace(live_.end());
    try {
      *it = std::thread(std::move(body));
      ++threads_;
      return true;
    } catch (const std::exception& e) {
      live_.erase(it);
      logging::Log(logging::Level::kError, kTarget, "could not start a blocking thread",
                   {{"error", e.what()}});
      return false;
    }
  }

  void worker() {
    current_runtime = owner_;
    current_pool = this;
    std::unique_lock lock(mu_);
    while (true) {
      if (!queue_.empty()) {
        std::move_only_function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          logging::Log(logging::Level::kError, kTarget, "blocking job threw");
        }
        job = nullptr;  // its captures go before the thread counts as idle
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool woke =
          work_cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    retire_locked();
    current_pool = nullptr;
    current_runtime = nullptr;
  }

  void alone(std::move_only_function<void()> job) {
    current_runtime = owner_;
    current_pool = this;
    try {
      job();
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "blocking job threw");
    }
    job = nullptr;
    std::lock_guard lock(mu_);
    --alone_;
    retire_locked();
    current_pool = nullptr;
    current_runtime = nullptr;
  }

  void retire_locked() {
    --threads_;
    // The thread object moves to the finished list (unless stop() detached
    // it); whoever submits next, or stop(), joins it.
    const auto me = std::this_thread::get_id();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->get_id() == me) {
        finished_.push_back(std::move(*it));
        live_.erase(it);
        break;
      }
    }
    done_cv_.notify_all();
  }

  Runtime* const owner_;
  const size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> live_;
  std::vector<std::thread> finished_;
  size_t threads_ = 0;
  // Of threads_, those started by run_alone: they are beyond max_threads_
  // and take no place of the pool's own.
  size_t alone_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

thread_local BlockingPool* BlockingPool::current_pool = nullptr;

struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::function<void()> callback;
  std::chrono::steady_clock::duration interval{};
};

void RunTimerCallback(TimerState& state) {
  try {
    state.callback();
  } catch (...) {
    logging::Log(logging::Level::kError, kTarget, "timer callback threw");
  }
}

void ArmRepeating(const std::shared_ptr<TimerState>& state) {
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->cancelled.load()) return;
    RunTimerCallback(*state);
    if (state->cancelled.load()) return;
    auto next = state->timer.expiry() + state->interval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) {
      const auto behind = (now - next) / state->interval + 1;
      next += behind * state->interval;
    }
    state->timer.expires_at(next);
    ArmRepeating(state);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

namespace detail {

// How many threads serve the event loop. A blocking section takes its
// thread out of the loop; when fewer than `floor` threads (half the I/O
// threads, at least one) would then serve, a stand-in serves in its place:
// one waiting in reserve is called back, else one starts. A stand-in that
// finds more than `floor` serving after a task goes back to the reserve:
// every idle thread of the loop is one that each new task may wake for
// nothing. One left in reserve for a whole keep-alive ends.
struct LoopThreads {
  std::mutex mu;
  std::condition_variable called;
  size_t floor = 1;
  size_t serving = 0;
  size_t stand_ins = 0;
  size_t reserved = 0;
  size_t wanted = 0;
  size_t sections = 0;
  size_t max_sections = 0;
  bool stopping = false;
  std::chrono::milliseconds keep_alive{0};
};

struct RuntimeInner {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::shared_ptr<BlockingPool> pool;
  LoopThreads loops;
  std::mutex shutdown_mu;
  bool shut_down = false;

  bool on_io_thread() const {
    const auto me = std::this_thread::get_id();
    for (const auto& t : io_threads) {
      if (t.get_id() == me) return true;
    }
    return false;
  }
};

}  // namespace detail

asio::io_context& io_context(Runtime& runtime) { return runtime.inner().io; }

Runtime::Runtime(std::unique_ptr<detail::RuntimeInner> inner) : inner_(std::move(inner)) {}

Result<std::shared_ptr<Runtime>> Runtime::New(RuntimeOptions options) {
  if (options.max_blocking_threads == 0) {
    return errors::Fail("RuntimeError", "the blocking pool needs at least one thread");
  }
  size_t io_threads = options.io_threads;
  if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> runtime;
  try {
    auto inner = std::make_unique<detail::RuntimeInner>();
    runtime = std::shared_ptr<Runtime>(new Runtime(std::move(inner)));
    detail::RuntimeInner& in = *runtime->inner_;
    in.pool = std::make_shared<BlockingPool>(runtime.get(), options.max_blocking_threads,
                                             options.blocking_keep_alive);
    in.work.emplace(asio::make_work_guard(in.io));
    in.loops.floor = std::max<size_t>(1, (io_threads + 1) / 2);
    in.loops.serving = io_threads;
    in.loops.max_sections = options.max_blocking_threads;
    in.loops.keep_alive = options.blocking_keep_alive;
    Runtime* raw = runtime.get();
    for (size_t i = 0; i < io_threads; ++i) {
      in.io_threads.emplace_back([raw, &io = in.io] {
        current_runtime = raw;
        serves_loop = true;
        while (true) {
          try {
            io.run();
            break;
          } catch (const std::exception& e) {
            logging::Log(logging::Level::kError, kTarget, "runtime task threw", {{"error", e.what()}});
          } catch (...) {
            logging::Log(logging::Level::kError, kTarget, "runtime task threw");
          }
        }
        current_runtime = nullptr;
      });
    }
  } catch (const std::exception& e) {
    if (runtime) runtime->shutdown();
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", std::string("Failed building the Runtime: ") + e.what()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  detail::RuntimeInner& in = *inner_;
  {
    std::lock_guard lock(in.shutdown_mu);
    if (!in.shut_down) {
      in.shut_down = true;
      in.work.reset();
      in.io.stop();
      std::lock_guard loops(in.loops.mu);
      in.loops.stopping = true;
      in.loops.called.notify_all();
    }
    // Called on an I/O thread, that thread stays joinable for the destructor.
    const auto me = std::this_thread::get_id();
    for (auto& t : in.io_threads) {
      if (t.joinable() && t.get_id() != me) t.join();
    }
  }
  in.pool->stop();
}

void Runtime::post(std::function<void()> task) { asio::post(inner_->io, std::move(task)); }

void Runtime::spawn_blocking(std::move_only_function<void()> job) {
  inner_->pool->submit(std::move(job));
}

namespace {

// Runs one step of the event loop as the I/O threads do: a task that
// throws is logged and the thread goes on serving. A step that threw counts
// as one that ran a task.
template <typename Step>
size_t RunLogged(Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    logging::Log(logging::Level::kError, kTarget, "runtime task threw", {{"error", e.what()}});
  } catch (...) {
    logging::Log(logging::Level::kError, kTarget, "runtime task threw");
  }
  return 1;
}

// A stand-in's place in the counts, given back however the stand-in leaves:
// a count left behind by a thread that is gone would have the loop taken as
// served when no thread serves it.
class StandInPlace {
 public:
  explicit StandInPlace(detail::LoopThreads& loops) : loops_(loops) { serves_loop = true; }
  ~StandInPlace() {
    serves_loop = false;
    std::lock_guard lock(loops_.mu);
    if (serving_) --loops_.serving;
    --loops_.stand_ins;
  }
  StandInPlace(const StandInPlace&) = delete;
  StandInPlace& operator=(const StandInPlace&) = delete;

  // Called with loops.mu held.
  void set_serving(bool serving) { serving_ = serving; }

 private:
  detail::LoopThreads& loops_;
  bool serving_ = true;
};

// Serves the event loop for a thread that is inside a blocking section.
void ServeAsStandIn(detail::RuntimeInner& in) {
  detail::LoopThreads& loops = in.loops;
  StandInPlace place(loops);
  while (true) {
    RunLogged([&] { return in.io.run_one_for(loops.keep_alive); });
    if (in.io.stopped()) return;
    {
      std::lock_guard lock(loops.mu);
      if (loops.serving <= loops.floor) continue;
    }
    // Before leaving the loop, run what is ready: what a task queues on its
    // own thread goes to the shared queue when it returns without waking
    // another thread, since a loop thread goes on to run it itself.
    while (RunLogged([&] { return in.io.poll_one(); }) != 0) {
    }
    if (in.io.stopped()) return;
    std::unique_lock lock(loops.mu);
    if (loops.serving <= loops.floor) continue;
    --loops.serving;
    ++loops.reserved;
    place.set_serving(false);
    const bool called = loops.called.wait_for(lock, loops.keep_alive,
                                              [&] { return loops.wanted > 0 || loops.stopping; });
    --loops.reserved;
    if (called && loops.wanted > 0) {
      // The caller counted this thread as serving again.
      --loops.wanted;
      place.set_serving(true);
      continue;
    }
    return;
  }
}

// Counts a stand-in that the pool may yet refuse a thread: a job dropped
// without running gives its place back.
class StandInStart {
 public:
  explicit StandInStart(detail::RuntimeInner* in) : in_(in) {}
  StandInStart(StandInStart&& other) noexcept : in_(std::exchange(other.in_, nullptr)) {}
  StandInStart& operator=(StandInStart&&) = delete;
  ~StandInStart() {
    if (!in_) return;
    std::lock_guard lock(in_->loops.mu);
    --in_->loops.serving;
    --in_->loops.stand_ins;
  }
  void operator()() { ServeAsStandIn(*std::exchange(in_, nullptr)); }

 private:
  detail::RuntimeInner* in_;
};

// Takes the calling loop thread out of the loop for the section's length.
// Out of the loop, the thread no longer counts as serving it: a section the
// job asks for is posted for another thread to take, since one deferred to
// this thread's own queue would wait for this job to return (and a job that
// waits for it would never return).
class SectionOnLoop {
 public:
  explicit SectionOnLoop(detail::RuntimeInner& in) : in_(in), served_loop_(std::exchange(serves_loop, false)) {
    bool start = false;
    {
      std::lock_guard lock(in_.loops.mu);
      detail::LoopThreads& loops = in_.loops;
      --loops.serving;
      if (loops.serving < loops.floor) {
        ++loops.serving;
        if (loops.reserved > loops.wanted) {
          ++loops.wanted;
          loops.called.notify_one();
        } else {
          ++loops.stand_ins;
          start = true;
        }
      }
    }
    if (start) {
      // A stand-in the pool cannot take gives its place back itself; the
      // section still runs, with fewer threads serving.
      try {
        in_.pool->run_alone(StandInStart(&in_));
      } catch (const std::exception& e) {
        logging::Log(logging::Level::kError, kTarget, "could not start a stand-in thread",
                     {{"error", e.what()}});
      }
    }
  }
  ~SectionOnLoop() {
    serves_loop = served_loop_;
    std::lock_guard lock(in_.loops.mu);
    ++in_.loops.serving;
    --in_.loops.sections;
  }
  SectionOnLoop(const SectionOnLoop&) = delete;
  SectionOnLoop& operator=(const SectionOnLoop&) = delete;

 private:
  detail::RuntimeInner& in_;
  const bool served_loop_;
};

}  // namespace

void Runtime::spawn_blocking_section(std::move_only_function<void()> job) {
  detail::RuntimeInner& in = *inner_;
  {
    std::unique_lock lock(in.loops.mu);
    if (in.loops.sections >= in.loops.max_sections) {
      lock.unlock();
      spawn_blocking(std::move(job));
      return;
    }
    ++in.loops.sections;
  }
  // A section's place is taken here and given back when it ends; one the
  // loop drops unrun at shutdown needs it no longer.
  auto section = [&in, job = std::move(job)]() mutable {
    SectionOnLoop on_loop(in);
    try {
      job();
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "blocking job threw");
    }
  };
  if (serves_loop) {
    asio::defer(in.io, std::move(section));
  } else {
    asio::post(in.io, std::move(section));
  }
}

void Runtime::spawn_blocking_thread(std::move_only_function<void()> job) {
  inner_->pool->run_alone(std::move(job));
}

size_t Runtime::max_blocking_threads() const { return inner_->pool->max_threads(); }

TimerHandle Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> callback) {
  auto state = std::make_shared<TimerState>(inner_->io);
  state->callback = std::move(callback);
  state->timer.expires_after(delay);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->cancelled.load()) return;
    RunTimerCallback(*state);
  });
  return TimerHandle(state);
}

TimerHandle Runtime::every(std::chrono::steady_clock::duration interval, std::function<void()> callback) {
  auto state = std::make_shared<TimerState>(inner_->io);
  state->callback = std::move(callback);
  state->interval = interval > std::chrono::steady_clock::duration::zero()
                        ? interval
                        : std::chrono::milliseconds(1);
  state->timer.expires_at(std::chrono::steady_clock::now());
  ArmRepeating(state);
  return TimerHandle(state);
}

void TimerHandle::cancel() const {
  auto state = std::static_pointer_cast<TimerState>(timer_.lock());
  if (!state) return;
  state->cancelled.store(true);
  // The timer object belongs to the event loop's threads.
  asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

size_t Runtime::io_thread_count() const { return inner_->io_threads.size(); }
size_t Runtime::blocking_section_count() const {
  std::lock_guard lock(inner_->loops.mu);
  return inner_->loops.sections;
}
size_t Runtime::stand_in_count() const {
  std::lock_guard lock(inner_->loops.mu);
  return inner_->loops.stand_ins;
}
size_t Runtime::blocking_thread_count() const { return inner_->pool->thread_count(); }
size_t Runtime::idle_blocking_thread_count() const { return inner_->pool->idle_count(); }
Runtime* Runtime::current() { return current_runtime; }
bool Runtime::on_io_thread() const { return inner_->on_io_thread(); }

}  // namespace tazu_rpc::runtime
