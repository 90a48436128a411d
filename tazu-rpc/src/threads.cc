#include "tazu_rpc/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace tazu_rpc::threads {
namespace {

thread_local std::string tls_thread_name;

// The tracking state is never destroyed: detached threads may still be
// leaving it while the process runs its exit handlers.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable changed;
  size_t count = 0;  // guarded by mu
};
LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads();
  return *live;
}

void EnterLive() {
  std::lock_guard<std::mutex> lock(Live().mu);
  ++Live().count;
}

// Notifies under the lock, so that a waiter that sees the new count cannot
// go on before this thread is done with the condition variable.
void LeaveLive() {
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  --live.count;
  live.changed.notify_all();
}

// Linux refuses names longer than 15 bytes; keep the first 15.
void SetOsThreadName(const std::string& name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace

const std::string& current_thread_name() { return tls_thread_name; }

size_t live_detached_threads() {
  std::lock_guard<std::mutex> lock(Live().mu);
  return Live().count;
}

bool wait_for_detached_threads(size_t count, std::chrono::milliseconds timeout) {
  LiveThreads& live = Live();
  std::unique_lock<std::mutex> lock(live.mu);
  return live.changed.wait_for(lock, timeout, [&] { return live.count <= count; });
}

std::error_code spawn_detached(std::string name, ThreadBody body) {
  EnterLive();
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      tls_thread_name = name;
      SetOsThreadName(name);
      try {
        body();
        body = nullptr;  // what the body owned goes before the thread leaves the count
      } catch (const std::exception& e) {
        logging::Log(logging::Level::kError, "tazu_rpc.threads",
                     "thread ended by an unexpected failure", {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        logging::Log(logging::Level::kError, "tazu_rpc.threads", "thread ended by an unexpected failure",
                     {{"thread", name}, {"error", "unknown exception"}});
      }
      body = nullptr;
      LeaveLive();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    LeaveLive();
    return e.code();
  }
}

}  // namespace tazu_rpc::threads
