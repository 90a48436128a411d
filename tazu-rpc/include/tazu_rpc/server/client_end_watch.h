// ClientEndWatch: one thread of the process that watches the sockets of
// calls in progress for their client's end, while the thread that serves
// each call reads nothing from it.
//
// A socket is watched for the client's end of sending (its FIN) and for
// the connection's end (a reset, an error): never for bytes, so a client
// that sends its next request ahead (pipelining) is still watched. Each
// end is told once as it happens; a socket whose client had ended its
// sending before the watch began is told so at once.
//
// CallClientWatch builds a call's CallCancellation on it for the stream
// transports (a TCP connection serves one call at a time on its own
// thread): the call is watched once its work waits on the cancellation,
// and the cancellation trips at either end. Over raw TCP a client that
// ends its sending after a request can no longer be told from one that
// closed its connection - the protocol has no bytes the server could send
// ahead to find out - so it counts as gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tazu_rpc/server/call_cancellation.h"

namespace tazu_rpc::server {

class ClientEndWatch {
 public:
  enum class End : uint8_t {
    kSendingEnded,  // the client's FIN: it sends no more, and may still read
    kGone,          // the connection was reset or failed
  };

  // The process's watch, its thread started on first use; null when it
  // cannot be made (nothing is watched then).
  static ClientEndWatch* Process();

  // Stops the watch when destroyed; by then `on_end` has run to its end or
  // never will.
  class Watching {
   public:
    Watching() = default;
    Watching(Watching&& other) noexcept
        : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}
    Watching& operator=(Watching&& other) noexcept;
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    explicit operator bool() const { return watch_ != nullptr; }

   private:
    friend class ClientEndWatch;
    Watching(ClientEndWatch* watch, uint64_t id) : watch_(watch), id_(id) {}
    ClientEndWatch* watch_ = nullptr;
    uint64_t id_ = 0;
  };

  // Watches `fd` (a connected stream socket, watched by one Watching at a
  // time, open while it is watched) and runs `on_end` on the watch's
  // thread at each end. `on_end` must be short and must not start or stop
  // a watch. An empty Watching when the socket cannot be watched.
  [[nodiscard]] Watching watch(int fd, std::function<void(End)> on_end);

  struct State;

 private:
  explicit ClientEndWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void stop(uint64_t id);

  std::shared_ptr<State> state_;
};

// What a stream transport's connection hands the serve loop to watch its
// calls' client: how to start a watch that tells when a call's answer can
// reach no one.
class CallClientWatch {
 public:
  // Starts a watch whose `gone` runs (on any thread, at most once that
  // matters) once the answer can reach no one; the watch lasts while the
  // returned holder does, and `gone` never runs after its release. Null
  // when nothing can be watched.
  using Start = std::function<std::shared_ptr<void>(std::function<void()> gone)>;

  explicit CallClientWatch(Start start) : start_(std::move(start)) {}
  // A TCP connection's socket `fd`: its client ends its sending, or its
  // connection ends (see above).
  static std::shared_ptr<CallClientWatch> OfSocket(int fd);

  // One call's cancellation, and its watch while it lives.
  class Call {
   public:
    explicit Call(const CallClientWatch& watch);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const std::shared_ptr<CallCancellation>& signal() const { return signal_; }

   private:
    struct Shared {
      std::mutex mu;
      bool ended = false;
      std::shared_ptr<void> watching;
    };
    std::shared_ptr<CallCancellation> signal_ = std::make_shared<CallCancellation>();
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  };

 private:
  const Start start_;
};

}  // namespace tazu_rpc::server
