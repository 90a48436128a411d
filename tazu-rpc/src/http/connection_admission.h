// What an HTTP connection tells admission about itself, and how it answers
// when admission asks it to give its place up.
//
// The connection's HTTP machine calls these at its turns: a read issued
// (waiting on the peer: for a next request, or for more of the current
// one), a read that delivered bytes (the server works on them), an answer
// begun and each part of it written, the lingering close. The reports are
// relaxed atomics and a clock reading, never a lock or a system call.
//
// The place is the connection's for its life; a refusal, answered outside
// the bound, has none and reports nothing. Beside it, until its caller
// authenticates as a configured principal, the connection holds a place in
// its address's share (admission/address_share.h), on the same track.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/http/server.h"

namespace tazu_rpc::http {

// The deadlines the server's options give each phase: the head timeout
// bounds the wait for a first request and the idle time between requests,
// the body and write progress timeouts the windows in which a request and
// an answer must move. A request's own bounds, from its first byte, are
// the head timeout for its head and that and the request timeout (which
// runs from the parsed head) for the whole: never sooner than the
// connection's own timers, which answer them (431, 408), but what the
// policy judges whether a request can still finish in time by.
admission::Rules AdmissionRules(const ServeOptions& options);

// The refresh hook of a connection on socket `fd`: bytes waiting unread in
// the socket while the server would read them mean the server, not the
// peer, is behind.
admission::Places::Refresh SocketBacklogOf(int fd);

// How a connection told to give way ends.
enum class GiveWayClose {
  // It cannot: its request has arrived (or is arriving again) since it was
  // chosen, or it is already closing.
  kKeep,
  // Nothing of a request is on it: an end of stream and a brief drain, so
  // that a request its client sends meanwhile meets no reset.
  kLinger,
  // A request or an answer stalled half-way: closed at once.
  kAtOnce,
};

class ConnectionAdmission {
 public:
  ConnectionAdmission() = default;
  explicit ConnectionAdmission(admission::Place place, admission::Rules rules,
                               admission::Place share = {})
      : place_(std::move(place)), share_(std::move(share)), rules_(rules) {}

  // A read is issued: for the next request when `between_requests` (after
  // an answer or on a fresh connection, nothing of it received yet), else
  // for more of the current one.
  void awaiting(bool between_requests);
  // A read delivered `bytes`: the server works on them. `head_begins` when
  // they are the first of a request's head: the request lasts from them.
  void received(size_t bytes, bool head_begins = false);
  // The request's head has come whole, declaring `body` bytes to come
  // (beyond those read with it) when it has a length.
  void head_arrived(std::optional<uint64_t> body);
  // The server works on what has arrived (a head step, a route).
  void working();
  // An answer begins, and a part of it of `bytes` went out.
  void sending();
  void sent(size_t bytes);
  void closing();
  // Gives the places back (before the socket closes: the refresh hook reads
  // the socket while a place is held).
  void leave() {
    share_.Leave();
    place_.Leave();
  }
  // A request on the connection authenticated as a caller with a
  // configured identity: a place in `share`, that caller's share, which it
  // then holds instead of its address's, when it has room or a unit of
  // that caller gives way at once (admission/share_step.h); else it stays
  // in its address's. Whether it holds a place of `share`.
  bool join_share(admission::Places& share, const std::function<admission::Places::GiveWay()>& give_way,
                  const admission::Places::Refresh& refresh);

  // When the current wait on the peer ends; while `draining`, a request or
  // an answer ends once it stalls, since no newcomer is waited for.
  std::optional<admission::TimePoint> deadline(bool draining) const;
  bool holds_place() const { return static_cast<bool>(place_); }
  // The phase the connection is in (kClosing without a place).
  admission::Phase phase() const;
  // Whether a request or an answer has stalled by the policy's measure.
  bool stalled(admission::TimePoint now) const;
  // On the connection's strand, once told to give way, with
  // `bytes_waiting` unread in its socket.
  GiveWayClose on_give_way(bool bytes_waiting) const;
  // It kept its place when told (kKeep): it may be chosen again later.
  void declined() {
    if (place_) place_.Decline();
    if (share_) share_.Decline();
  }

 private:
  admission::Place place_;
  admission::Place share_;
  // The identity's share `share_` is a place of, once the connection
  // moved there (its place keeps the set alive).
  const admission::Places* share_of_ = nullptr;
  admission::Rules rules_;
};

}  // namespace tazu_rpc::http
