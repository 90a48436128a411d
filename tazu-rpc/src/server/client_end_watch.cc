#include "tazu_rpc/server/client_end_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace tazu_rpc::server {

struct ClientEndWatch::State {
  int epoll = -1;
  // Held while an end is told, so that a watch stopped meanwhile waits
  // until its `on_end` has run.
  std::mutex mu;
  uint64_t next_id = 1;
  struct Entry {
    int fd;
    std::function<void(End)> on_end;
  };
  std::map<uint64_t, Entry> entries;  // under mu

  void run() {
    std::array<epoll_event, 64> events{};
    while (true) {
      const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        logging::Log(logging::Level::kError, "tazu_rpc.server", "client end watch stopped",
                     {{"errno", std::to_string(errno)}});
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      for (int i = 0; i < ready; ++i) {
        auto found = entries.find(events[i].data.u64);
        if (found == entries.end()) continue;
        const uint32_t what = events[i].events;
        // Each end is an edge of its own: the client's FIN, then the reset
        // that a write to a client that closed meets.
        if ((what & (EPOLLHUP | EPOLLERR)) != 0) {
          found->second.on_end(End::kGone);
        } else if ((what & EPOLLRDHUP) != 0) {
          found->second.on_end(End::kSendingEnded);
        }
      }
    }
  }
};

ClientEndWatch* ClientEndWatch::Process() {
  // Never destroyed: its thread runs for the process's life.
  static ClientEndWatch* const process = []() -> ClientEndWatch* {
    auto state = std::make_shared<State>();
    state->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (state->epoll < 0) return nullptr;
    try {
      std::thread([state] { state->run(); }).detach();
    } catch (...) {
      return nullptr;
    }
    return new ClientEndWatch(state);
  }();
  return process;
}

ClientEndWatch::Watching ClientEndWatch::watch(int fd, std::function<void(End)> on_end) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const uint64_t id = state_->next_id++;
  epoll_event event{};
  // Edge-triggered: each end is told once; bytes the client sends are no
  // event at all.
  event.events = EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event) != 0) return Watching();
  state_->entries.emplace(id, State::Entry{fd, std::move(on_end)});
  return Watching(this, id);
}

void ClientEndWatch::stop(uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto found = state_->entries.find(id);
  if (found == state_->entries.end()) return;
  (void)epoll_ctl(state_->epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
  state_->entries.erase(found);
}

ClientEndWatch::Watching& ClientEndWatch::Watching::operator=(Watching&& other) noexcept {
  if (this != &other) {
    if (watch_ != nullptr) watch_->stop(id_);
    watch_ = std::exchange(other.watch_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

ClientEndWatch::Watching::~Watching() {
  if (watch_ != nullptr) watch_->stop(id_);
}

std::shared_ptr<CallClientWatch> CallClientWatch::OfSocket(int fd) {
  return std::make_shared<CallClientWatch>([fd](std::function<void()> gone) -> std::shared_ptr<void> {
    ClientEndWatch* watch = ClientEndWatch::Process();
    if (watch == nullptr) return nullptr;
    ClientEndWatch::Watching watching =
        watch->watch(fd, [gone = std::move(gone)](ClientEndWatch::End) { gone(); });
    if (!watching) return nullptr;
    return std::make_shared<ClientEndWatch::Watching>(std::move(watching));
  });
}

CallClientWatch::Call::Call(const CallClientWatch& watch) {
  // Watched only once the call's work waits on the signal, on the thread
  // that waits, so that a call answered at once costs no watch.
  signal_->when_awaited([start = watch.start_, weak_signal = std::weak_ptr<CallCancellation>(signal_),
                         weak_shared = std::weak_ptr<Shared>(shared_)] {
    auto shared = weak_shared.lock();
    if (!shared) return;
    std::shared_ptr<void> watching = start([weak_signal] {
      if (auto signal = weak_signal.lock()) signal->cancel();
    });
    std::lock_guard<std::mutex> lock(shared->mu);
    // A call that ended meanwhile lets its watch go here.
    if (!shared->ended) shared->watching = std::move(watching);
  });
}

CallClientWatch::Call::~Call() {
  std::shared_ptr<void> watching;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->ended = true;
    watching = std::move(shared_->watching);
  }
}

}  // namespace tazu_rpc::server
