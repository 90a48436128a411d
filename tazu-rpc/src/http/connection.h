// One HTTP connection: the machine that reads a request's head and body,
// runs its route, writes its answer and, kept alive, reads the next; and
// ends it, by a deadline, a lingering close, or when admission asks it to
// give its place up.
//
// Everything runs on the connection's strand. Each wait on the peer has a
// deadline: the policy's for the phase (ConnectionAdmission), the head
// timeout for a whole head, the request timeout from the parsed head, the
// lingering close's drain. One timer serves them all; it is never
// cancelled when one wait ends and the next begins (cancelling completes
// the pending wait at once, and on a loop with idle threads that wakes one
// of them for nothing, several times per request): it is set earlier when
// a wait's deadline comes before it, and when it rings before the deadline
// (progress moved it) it is set again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/connection_admission.h"
#include "http/request_parser.h"
#include "tazu_rpc/admission/ledger.h"
#include "tazu_rpc/http/outer_layer.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/server/client_end_watch.h"

namespace tazu_rpc::http {

class Listener;

// The fate of one request's route job, decided once.
struct JobFate {
  static constexpr int kPending = 0, kStarted = 1, kAbandoned = 2;
  std::atomic<int> state{kPending};
  // Tripped once the route's answer can reach no one, for the work it
  // started to stop (the route's calls carry it).
  std::shared_ptr<server::CallCancellation> nobody_waits = std::make_shared<server::CallCancellation>();

  void abandon() {
    state.store(kAbandoned);
    nobody_waits->cancel();
  }
};

class Connection;

// The connection's socket as the request's reads see it: each read it
// issues is a wait on the peer, and each that delivers bytes is reported.
class ReadSide {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  explicit ReadSide(Connection& connection) : connection_(connection) {}
  executor_type get_executor();
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler);

 private:
  Connection& connection_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `admission` is empty for a client answered at once with a refusal.
  Connection(std::shared_ptr<Listener> listener, boost::asio::ip::tcp::socket socket,
             ConnectionAdmission admission);
  void start() { read_head(); }
  // Answers 503 and closes: the bound is full and nothing gave way in time.
  void refuse();
  // Posted by the listener when it drains.
  void drain();
  // Posted by the listener when it aborts: closes at once.
  void abort();
  // A refusal whose linger must end for a newer one: what its client sent
  // is read away, and it closes now.
  void cut_linger_short();
  // Admission asks the connection to give its place up; posted to its
  // strand, where what holds by then decides how it ends.
  void give_way();
  // Whether this connection holds no place (a refusal).
  bool refused() const { return refused_; }

 private:
  friend class ReadSide;
  using Clock = std::chrono::steady_clock;
  void read_head();
  void read_head_part();
  void on_head(boost::beast::error_code ec);
  // Runs the matched route's head step; the body is read only once it
  // accepted the request.
  void run_head_step(uint64_t body_limit);
  // The request authenticated as a caller with a configured identity: the
  // connection moves to that caller's share when it has room, or a unit of
  // that caller gives way at once (admission/share_step.h).
  void join_caller_share(std::shared_ptr<admission::Places> share);
  void read_body_after_head(uint64_t body_limit);
  // Room for `bytes` of the body in its caller's request memory
  // (ServeOptions::ledger), then `then`: at once when it is held or
  // nothing counts, once the ledger has room otherwise (the connection
  // waits as in a call, up to the request timeout, answered 503 then);
  // a body larger than the caller's share is answered 413.
  void with_body_room(uint64_t bytes, std::function<void()> then);
  // With the first room held: reads the body (after a "100 Continue").
  void start_body(uint64_t body_limit);
  void read_body();
  void parse_body();
  void on_body(boost::beast::error_code ec);
  void dispatch(BodyOutcome outcome);
  // While the route runs nothing reads the socket: once its work waits on
  // the request's cancellation, the socket is watched for its client's end
  // (server::ClientEndWatch; bytes of a next request are no end), and the
  // cancellation trips once the answer can reach no one: at a reset, or
  // when a client that ended its sending proves gone (on_peer_end).
  void watch_peer();
  void on_peer_end(server::ClientEndWatch::End end, JobFate& fate);
  // Ends that wait as the answer goes out.
  void end_peer_watch();
  // A read is issued, and one delivered `bytes` (on the strand).
  void reading();
  void received(size_t bytes);

  // The earliest deadline of the current waits, if any.
  std::optional<Clock::time_point> deadline() const;
  // Sets the timer earlier when the current deadline comes before it.
  void rearm();
  void arm(Clock::time_point at);
  void on_deadline();
  void on_timeout();

  using ResponseMessage = boost::beast::http::response<boost::beast::http::vector_body<uint8_t>>;
  using ResponseSerializer = boost::beast::http::response_serializer<boost::beast::http::vector_body<uint8_t>>;
  void write(HttpResponse response, bool close_after);
  void write_part(std::shared_ptr<ResponseMessage> message,
                  std::shared_ptr<ResponseSerializer> serializer, bool close_after);
  // An exception escaped building or writing an answer: a 500 when nothing
  // of it went out yet, then the connection ends either way, so that its
  // place is never left with no wait and no close.
  void answer_failed(std::string_view error);
  // Sends nothing more and discards what the client still sends for
  // `drain`, so that a client still writing its request reads the answer
  // (or the end of stream) instead of a reset; then close().
  void linger_close(std::chrono::steady_clock::duration drain);
  // Reads and drops what arrives until the peer ends or the linger
  // deadline closes the connection; one scratch buffer serves every read.
  using Scratch = std::array<char, 16384>;
  void discard_input(std::shared_ptr<Scratch> scratch);
  // Counts `bytes` read away against read_away_left_: whether it is spent.
  bool read_away_spent(size_t bytes);
  // Bytes wait unread in the socket.
  bool bytes_waiting();
  void close();

  std::shared_ptr<Listener> listener_;
  boost::asio::ip::tcp::socket socket_;
  ReadSide reader_{*this};
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<std::string> peer_;
  ConnectionAdmission admission_;
  const bool refused_;

  // The request being served.
  HttpRequest request_;
  Router::Match match_;
  OuterLayerRequest kept_;
  bool keep_alive_ = true;
  bool layered_ = false;
  bool is_head_ = false;
  bool reading_body_ = false;
  bool continuing_ = false;
  std::shared_ptr<JobFate> fate_;
  // The body's room in its caller's request memory, and a wait for more.
  std::optional<admission::CallerKey> body_caller_;
  std::shared_ptr<std::vector<admission::Holding>> body_room_;
  uint64_t body_room_bytes_ = 0;
  uint64_t body_limit_ = 0;
  std::shared_ptr<admission::PendingReservation> room_wait_;
  uint64_t room_asked_ = 0;
  Clock::time_point room_since_;
  // watch_peer's watch of the current request, and whether the client
  // that ended its sending was sent the interim answer that finds out
  // whether it still reads.
  bool watching_peer_ = false;
  bool probed_ = false;
  server::ClientEndWatch::Watching peer_watching_;
  // The HTTP version of the request being served (10 or 11).
  unsigned request_version_ = 11;

  // Waiting for a head (from the previous answer, or the connection's
  // start), and its whole-head deadline; bytes of it received so far.
  bool head_wait_ = false;
  Clock::time_point head_until_;
  size_t head_received_ = 0;
  // From the parsed head while fate_ is set.
  Clock::time_point request_until_;
  std::optional<Clock::time_point> linger_until_;
  // What the lingering close may still read away, when that is bounded (a
  // body where none belongs).
  std::optional<uint64_t> read_away_left_;
  bool timer_armed_ = false;
  Clock::time_point timer_at_;
  uint64_t timer_generation_ = 0;

  bool draining_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  // Some of the current answer went out; its stand-in 500 is being written.
  bool answer_begun_ = false;
  bool answer_failing_ = false;
};

template <class MutableBuffers, class Handler>
void ReadSide::async_read_some(const MutableBuffers& buffers, Handler&& handler) {
  Connection& c = connection_;
  if (c.closed_ || c.lingering_) {
    // Closing: nothing more is read for the request (the lingering close
    // reads away what arrives).
    boost::asio::post(c.socket_.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
      std::move(handler)(boost::asio::error::operation_aborted, 0);
    });
    return;
  }
  c.reading();
  // The handler holds the connection.
  c.socket_.async_read_some(buffers, [&c, handler = std::forward<Handler>(handler)](
                                         boost::beast::error_code ec, size_t bytes) mutable {
    if (bytes > 0) c.received(bytes);
    std::move(handler)(ec, bytes);
  });
}

}  // namespace tazu_rpc::http
