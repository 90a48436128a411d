// One TCP connection's hold on its admission place, shared by every step of
// the connection that waits on its peer (the PROXY v2 step, the TLS
// handshake and records, the request reads and the answer writes) and by
// the listener, which judges the connection at the bound.
//
// Every such wait is one Wait(): a poll of the socket and of the wake,
// bounded by the place's deadline for the phase the connection reported,
// asked again whenever it passes (progress moves it). The wake ends every
// wait of the connection at once, now and later: the listener sets it when
// the connection must give way or the listener stops.
//
// Bytes from the peer are reported as the protocol takes them: what the
// serve loop reads of a plain connection, the messages of a TLS handshake,
// the plaintext of TLS records (and a record's bytes as they arrive, up to
// one record ahead of it). Bytes to the peer are judged by what the peer
// has acknowledged (TCP_INFO), read at each wait for room and by the
// listener before it judges: bytes handed to the kernel say nothing of a
// peer that reads, and bytes in flight are always there with latency.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/server/connection_holds.h"

namespace tazu_rpc::tcp {

// Why a connection's own deadline, or the listener, ended it.
enum class PeerWatchEnd : uint8_t {
  kNone,
  kHandshake,        // the PROXY step or the TLS handshake ran out
  kFirstRequest,     // no first byte of a first request in time
  kIdle,             // no next request in time, and no session held
  kRequestStalled,   // a request stopped arriving
  kRequestTimedOut,  // a request outlasted its head's or its whole bound
  kAnswerStalled,    // the peer stopped taking its answer
  kGaveWay,          // told to give way at the bound, or at shutdown
};

class PeerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A watch over the socket `socket_fd` (lent; outlives the watch's waits
  // and its place). Fails when the wake cannot be made.
  static std::expected<std::shared_ptr<PeerWatch>, io::IoError> New(int socket_fd);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // The connection's place, once joined; `holds` exempts it from the idle
  // deadline while it holds a session, once its caller is known to have a
  // configured identity (SetIdentified); `recheck` is how often a wait with
  // no deadline asks again whether it still holds one.
  void Attach(admission::Place place, std::shared_ptr<server::ConnectionHolds> holds,
              Clock::duration recheck);
  // The connection's place in its address's share, taken beside its place
  // (Places::JoinAlongside), while its caller may be one without a
  // configured identity.
  void AttachShare(admission::Place place) { share_ = std::move(place); }
  // The connection's caller has an identity somebody configured (it
  // authenticated as a principal), as its identity resolution found: it
  // is spared for what it holds. From the connection's own thread.
  void SetIdentified(bool identified);
  // The connection's caller is now known to be `share`'s (its identity's,
  // or the address a PROXY v2 preamble carried): it takes a place there
  // and leaves the share it held (admission/share_step.h). An address's
  // (`identity` false) it waits for while its address's units give way:
  // false when it is refused, or woken (told to give way, or the listener
  // stops) first. An identity's it takes when one of its units gives way
  // at once, and otherwise stays where it is. From the connection's own
  // thread.
  bool MoveToShare(admission::Places& share, bool identity,
                   const std::function<admission::Places::GiveWay()>& give_way,
                   const admission::Places::Refresh& refresh);
  admission::ConnectionTrack& track() const { return place_.track(); }
  bool attached() const { return static_cast<bool>(place_); }
  void Enter(admission::Phase phase) { track().Enter(phase, Clock::now()); }
  void Moved(admission::Direction direction, size_t bytes) {
    track().Moved(direction, bytes, Clock::now());
  }
  // The first bytes of a request came (its head still to come when
  // `head`), and its head came whole.
  void BeganRequest(bool head) { track().BeganRequest(Clock::now(), head); }
  void HeadArrived() { track().HeadArrived(); }
  // The request declared `bytes` more to come.
  void ExpectFromPeer(uint64_t bytes) { track().ExpectFromPeer(bytes); }
  // The bound of its request a kRequestTimedOut connection passed.
  std::optional<admission::PassedRequestBound> request_bound_passed() const {
    return place_.request_bound_passed();
  }
  int socket() const { return socket_; }

  enum class Waited { kReady, kWoken, kElapsed };
  // Until `fd` is ready for `events` (POLLIN or POLLOUT), the wake is set,
  // or the place's deadline has passed for good (kElapsed records why).
  std::expected<Waited, io::IoError> Wait(int fd, short events);
  // Sends every byte of `pieces` on `fd` in non-blocking pieces, waiting
  // for room under Wait(). What the peer acknowledges is its progress
  // (ReportAcknowledged); a handshake's is reported by the TLS layer, as
  // its messages go. Errors: the socket's, or BrokenPipe "TCP
  // connection given way" / TimedOut "TCP peer stopped taking its answer".
  std::expected<void, io::IoError> SendAll(int fd, std::span<const std::span<const uint8_t>> pieces);

  // What only the socket shows, for the listener before it judges the
  // connection (under the admission lock): unread request bytes, what the
  // peer acknowledged of an answer, whether a session is held.
  void Refresh(admission::ConnectionTrack& track);
  // Reports on `track` (this watch's) what the peer acknowledged since the
  // last report; in a handshake only where an answer's count starts.
  // Callable from any thread.
  void ReportAcknowledged(admission::ConnectionTrack& track);

  // From the listener: the connection must give way. Wakes every wait;
  // nothing once the connection has closed.
  void GiveWay();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  // The place is given back, and the listener's hooks do nothing more;
  // the connection's thread calls it before its socket is closed.
  void Close();
  PeerWatchEnd ended() const { return ended_.load(std::memory_order_acquire); }
  void SetEnded(PeerWatchEnd why);

 private:
  PeerWatch(int socket_fd, int wake_fd) : socket_(socket_fd), wake_(wake_fd) {}
  PeerWatchEnd WhyElapsed() const;
  // Whether an idle connection is spared for what it holds.
  bool Exempt() const;

  const int socket_;
  const int wake_;
  admission::Place place_;
  admission::Place share_;
  std::shared_ptr<server::ConnectionHolds> holds_;
  Clock::duration recheck_ = std::chrono::seconds(60);
  std::atomic<bool> identified_{false};
  std::atomic<bool> woken_{false};
  // Inside a poll for the peer (Wait): outside one, in a handshake, the
  // server is working on what the peer sent, which is not the peer's delay.
  std::atomic<bool> waiting_{false};
  std::atomic<PeerWatchEnd> ended_{PeerWatchEnd::kNone};
  // The peer's acknowledged bytes as last reported.
  std::atomic<uint64_t> acknowledged_{0};
  std::mutex mu_;
  bool closed_ = false;  // under mu_
};

}  // namespace tazu_rpc::tcp
