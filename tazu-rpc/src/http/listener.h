// The accept loop of one serve() call: it holds the connection bound (one
// admission::Places), accepts while there is room, and at the bound, with
// clients waiting in the listen backlog, asks admission for room on a short
// pass: connections that give way close, and a client for whom nothing
// gives way in time is accepted and answered 503 (admission/cadence.h
// has how often, and how many such answers linger at once). A client whose
// address holds its share of the places (admission/address_share.h) is
// accepted and waits apart, while only its own address's connections give
// way for it, and is answered 503 when nothing of theirs does in time;
// clients from elsewhere never wait behind it. It also drains (stops
// accepting, ends connections that only wait on their peer, lets requests
// in flight finish) and aborts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tazu_rpc/admission/address_share.h"
#include "tazu_rpc/admission/backlog_clock.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/admission/room_clock.h"
#include "tazu_rpc/admission/share_line.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/runtime.h"

namespace tazu_rpc::http {

class Connection;

// A warning about a condition that comes in bursts (a flood of connections):
// logged when it first occurs, then not again until it has been quiet for a
// while, so that a flood costs a line and not a line per socket.
class BurstWarning {
 public:
  bool due();

 private:
  std::optional<admission::TimePoint> last_;
};

// What a test may slip into the accept loop: `accepted` runs on the
// acceptor's strand as each accept completes, before the client is taken
// in (to a place, or to be refused), so that a test can hold an accept
// there while the listener stops; `shedding` replaces admission's fixed
// numbers, so that a fuzz target sees giving way and refusals within
// milliseconds.
struct ListenerSeams {
  std::function<void(bool refusal)> accepted;
  std::optional<admission::Shedding> shedding;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(runtime::Runtime& runtime, std::shared_ptr<const Router> router, ServeOptions options,
           ListenerSeams seams = {});

  Result<void> open(int fd);
  void accept();
  void stop();
  // Stops accepting and closes every connection now; the answers of jobs
  // still running are dropped. The drain ends at once: the closes run on
  // the I/O threads, or go with the runtime's shutdown when it stops them
  // first, so serve never waits for an event loop that may no longer run.
  // The listener lets its connections go here: a close that goes with the
  // shutdown never runs, and a connection it would have let go would hold
  // the listener, and the listener it, for ever.
  void abort();
  void connection_closed(const std::shared_ptr<Connection>& connection);
  void wait_drained();

  runtime::Runtime& runtime() { return runtime_; }
  const Router& router() const { return *router_; }
  const ServeOptions& options() const { return options_; }
  const admission::Rules& rules() const { return places_->rules(); }
  // Each caller's share of the places (admission/address_share.h).
  admission::AddressShares& shares() { return *shares_; }

 private:
  void accept_one(bool refuse);
  void accepted(boost::asio::ip::tcp::socket socket, bool refuse);
  // Serves `socket` in a place of its own (and of its address's `share`,
  // when it has one); answers 503 on it (the caller makes room among the
  // lingering refusals first). Both false when the listener
  // stops meanwhile (the socket then closes).
  bool take_in(boost::asio::ip::tcp::socket socket, std::shared_ptr<admission::Places> share);
  bool refuse_client(boost::asio::ip::tcp::socket socket);
  // The clients waiting for their address's share: those with room now
  // are taken in, the others' addresses make room, or the first of an
  // address is refused once it has waited its time.
  void pass_address_line();
  // At the bound: room, a refusal, or another pass shortly.
  void at_bound();
  void pass_shortly(admission::Duration after);
  // At the cap of lingering refusals (with the clients waiting for their
  // address's share): the oldest refusal's linger ends now.
  void make_refusal_room();
  void accept_ended();
  // Whether accepting `socket` failed for good, and how to go on.
  bool accept_failed(const boost::system::error_code& ec);

  runtime::Runtime& runtime_;
  boost::asio::io_context& io_;
  std::shared_ptr<const Router> router_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pass_;
  ServeOptions options_;
  ListenerSeams seams_;
  std::shared_ptr<admission::Places> places_;
  // Each address's share of the places, for connections whose callers have
  // not authenticated as a configured principal (all of them, at first).
  std::optional<admission::AddressShares> shares_;
  // The clients waiting for their address's share; the acceptor's strand
  // only.
  admission::ShareLine<boost::asio::ip::tcp::socket> address_line_;
  boost::asio::steady_timer address_pass_;
  bool address_pass_armed_ = false;
  admission::BacklogClock backlog_;
  admission::RoomClock room_;
  BurstWarning accept_warning_;
  BurstWarning room_warning_;
  BurstWarning refusal_warning_;
  BurstWarning address_warning_;
  // A pass is scheduled at the bound: a close ends it early.
  std::atomic<bool> waiting_for_room_{false};
  // Refusals still lingering (their descriptors are outside the bound),
  // and the acceptor strand's list of them, oldest first.
  std::atomic<size_t> refusing_{0};
  std::deque<std::weak_ptr<Connection>> refusals_;
  // The classes of the connections told to give way on a pass (bit per
  // admission::GiveWayClass), for its warning.
  std::atomic<unsigned> gave_way_classes_{0};
  std::mutex mu_;
  std::condition_variable done_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
  bool accept_done_ = false;
  bool aborted_ = false;
};

}  // namespace tazu_rpc::http
