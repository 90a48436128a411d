#include "http/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "http/listener.h"
#include "logging/log.h"
#include "tazu_rpc/admission/cadence.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/state.h"

namespace tazu_rpc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = kHttpTarget;

// The room a body of unknown length takes at a time.
constexpr uint64_t kUnsizedBodyRoomStep = uint64_t{1} << 20;

// Whose request memory a body counts in: the principal the route's head
// step accepted, else the client's address.
admission::CallerKey BodyCaller(const HttpRequest& request, const std::optional<std::string>& peer) {
  if (request.authenticated && request.authenticated->context.authenticated) {
    const auth::AuthContext& context = request.authenticated->context;
    return admission::CallerKey::Principal(context.domain + '\0' + context.principal);
  }
  if (peer) {
    if (auto address = net::SocketAddress::Parse(*peer))
      return admission::CallerKey::Address(address->ip());
  }
  return admission::CallerKey::Unidentified(peer.value_or("an unknown peer"));
}

std::string PathOf(std::string_view target) {
  const size_t query = target.find('?');
  std::string path(target.substr(0, query));
  return path.empty() ? "/" : path;
}

std::string PeerText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

ReadSide::executor_type ReadSide::get_executor() { return connection_.socket_.get_executor(); }

Connection::Connection(std::shared_ptr<Listener> listener, tcp::socket socket, ConnectionAdmission admission)
    : listener_(std::move(listener)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      // Room for a whole head and one read beyond it. The parser leaves a
      // chunk-size line or a trailer in the buffer until it ends, and limits
      // neither: a read that finds the buffer full fails the request.
      buffer_(listener_->options().max_head_bytes + 65'536),
      admission_(std::move(admission)),
      refused_(!admission_.holds_place()) {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) peer_ = PeerText(endpoint);
  // Answers go out whole in one write; waiting to coalesce them only adds
  // latency to the next request on the connection.
  socket_.set_option(tcp::no_delay(true), ec);
}

void Connection::refuse() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->keep_alive_ = false;
    self->write(HttpResponse::Text(503, "connection limit reached; try again shortly"), true);
  });
}

void Connection::drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    if (self->closed_ || self->lingering_) return;
    // Waiting for a next request that will not be served.
    if (self->admission_.phase() == admission::Phase::kAwaitingRequest && !self->bytes_waiting()) {
      self->linger_close(admission::kLingerAfterGiveWay);
      return;
    }
    // A request or an answer that stalls ends from now on.
    self->rearm();
  });
}

void Connection::abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::cut_linger_short() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    // What the client sent before it read the answer goes first, so that
    // the close is an end of stream rather than a reset.
    boost::system::error_code ec;
    char scratch[4096];
    for (int reads = 0; reads < 16 && self->socket_.available(ec) > 0 && !ec; ++reads) {
      self->socket_.read_some(asio::buffer(scratch), ec);
    }
    self->close();
  });
}

void Connection::give_way() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || self->lingering_) return;
    switch (self->admission_.on_give_way(self->bytes_waiting())) {
      case GiveWayClose::kKeep: self->admission_.declined(); break;
      case GiveWayClose::kLinger: self->linger_close(admission::kLingerAfterGiveWay); break;
      case GiveWayClose::kAtOnce: self->close(); break;
    }
  });
}

bool Connection::bytes_waiting() {
  boost::system::error_code ec;
  return buffer_.size() > 0 || (socket_.available(ec) > 0 && !ec);
}

void Connection::reading() {
  admission_.awaiting(head_wait_ && head_received_ == 0 && buffer_.size() == 0);
  rearm();
}

void Connection::received(size_t bytes) {
  // Bytes a read took as the connection began to close are not a request.
  if (lingering_) return;
  const bool head_begins = head_wait_ && head_received_ == 0;
  if (head_wait_) head_received_ += bytes;
  admission_.received(bytes, head_begins);
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (auto wait = std::exchange(room_wait_, nullptr)) wait->Cancel();
  body_room_.reset();
  timer_.cancel();
  // The place goes back before the socket closes: admission may look at
  // the socket while the place is held.
  admission_.leave();
  // Watched no more before the descriptor closes and may be reused.
  watching_peer_ = false;
  peer_watching_ = {};
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (fate_) fate_->abandon();
  listener_->connection_closed(shared_from_this());
}

void Connection::linger_close(Clock::duration drain) {
  if (closed_ || lingering_) return;
  lingering_ = true;
  head_wait_ = false;
  admission_.closing();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // A read for a next request may still be pending (the connection gives
  // way, or drains, while it waits for one): it ends here, and what comes
  // from now on is only read away. A request sent after the end of stream
  // is then neither run nor answered on a socket that can no longer
  // answer: its client sees the connection closed with no answer and may
  // safely send it again elsewhere.
  socket_.cancel(ignored);
  linger_until_ = Clock::now() + drain;
  rearm();
  discard_input(std::make_shared<Scratch>());
}

void Connection::discard_input(std::shared_ptr<Scratch> scratch) {
  socket_.async_read_some(asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, size_t got) {
                            if (self->closed_) return;
                            if (ec || self->read_away_spent(got)) {
                              self->close();
                              return;
                            }
                            self->discard_input(scratch);
                          });
}

bool Connection::read_away_spent(size_t bytes) {
  if (!read_away_left_) return false;
  *read_away_left_ -= std::min<uint64_t>(*read_away_left_, bytes);
  return *read_away_left_ == 0;
}

void Connection::read_head() {
  if (closed_) return;
  if (draining_) {
    close();
    return;
  }
  parser_.emplace(static_cast<uint32_t>(std::min<size_t>(listener_->options().max_head_bytes, UINT32_MAX)));
  // The head has a deadline of its own, well under the request timeout,
  // from the previous answer (or the connection's start): a client that
  // sends nothing, or its head byte by byte, holds its connection no
  // longer.
  head_wait_ = true;
  head_received_ = 0;
  head_until_ = Clock::now() + listener_->options().head_timeout;
  // What has arrived of a pipelined request is parsed first; a read, when
  // one is needed, reports the wait.
  admission_.working();
  read_head_part();
}

void Connection::read_head_part() {
  bhttp::async_read_header(reader_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
}

void Connection::on_head(beast::error_code ec) {
  if (closed_ || lingering_) return;
  head_wait_ = false;
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || buffer_.size() == 0) {
      close();
      return;
    }
    keep_alive_ = false;
    if (ec == bhttp::error::header_limit) {
      write(HttpResponse::Text(431, "request header fields too large"), true);
    } else {
      write(HttpResponse::Text(400, "bad request"), true);
    }
    return;
  }

  request_ = std::move(parser_->request());
  if (!settle_host_and_target(request_)) {
    keep_alive_ = false;
    write(HttpResponse::Text(400, "bad request"), true);
    return;
  }
  request_.path = PathOf(request_.target);
  request_.peer_addr = peer_;
  keep_alive_ = parser_->keep_alive();
  is_head_ = parser_->is_head_method();
  // What its length still has to bring, beyond what came with the head:
  // whether it can arrive in time is the place's to judge.
  std::optional<uint64_t> body_ahead;
  if (const auto declared = parser_->content_length())
    body_ahead = *declared - std::min<uint64_t>(*declared, buffer_.size());
  admission_.head_arrived(body_ahead);

  // The request timeout runs from the parsed head.
  fate_ = std::make_shared<JobFate>();
  request_until_ = Clock::now() + *listener_->options().request_timeout;
  rearm();

  match_ = listener_->router().match(request_.method, request_.path);
  layered_ = match_.layered && listener_->router().state();
  uint64_t body_limit = layered_ ? listener_->router().state()->transport_body_limit : kMaxUnlayeredBodyBytes;
  // The body-limit layer refuses a declared length at once.
  if (const auto declared = parser_->content_length(); declared && *declared > body_limit) {
    write(HttpResponse::Text(413, "length limit exceeded"), true);
    return;
  }
  if (layered_) {
    const HttpState& state = *listener_->router().state();
    kept_ = OuterLayerRequest{};
    if (auto refused = outer_layer_head(state, request_, kept_)) {
      write(std::move(*refused), true);
      return;
    }
    if (auto allowance = outer_layer_body_allowance(kept_)) body_limit = std::min(body_limit, *allowance);
    if (match_.route && !match_.bad_parameter && match_.route->head_step) {
      run_head_step(body_limit);
      return;
    }
  }
  read_body_after_head(body_limit);
}

void Connection::run_head_step(uint64_t body_limit) {
  auto self = shared_from_this();
  std::shared_ptr<JobFate> fate = fate_;
  request_.params = match_.params;
  auto request = std::make_shared<HttpRequest>(std::move(request_));
  // As a route's handler runs: in a blocking section, since the step may
  // wait (for a token's keys, say), its outcome taken on the strand, where
  // the request time-out may have answered meanwhile.
  listener_->runtime().spawn_blocking_section([self, fate, request, body_limit, kept = kept_,
                                               step = &match_.route->head_step]() {
    if (fate->state.load() == JobFate::kAbandoned) return;
    std::shared_ptr<HttpResponse> refused;
    try {
      if (std::optional<HttpResponse> answer = (*step)(*request)) {
        // The refusal passes the layers as the route's own answer would.
        refused = std::make_shared<HttpResponse>(outer_layer_finish(
            *self->listener_->router().state(), kept, *request, BodyOutcome::kComplete,
            [&](HttpRequest&) { return std::move(*answer); }));
      }
    } catch (const std::exception& e) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", e.what()}});
      refused = std::make_shared<HttpResponse>(HttpResponse::Text(500, "Service panicked"));
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", "unknown exception"}});
      refused = std::make_shared<HttpResponse>(HttpResponse::Text(500, "Service panicked"));
    }
    asio::defer(self->socket_.get_executor(), [self, fate, request, refused, body_limit] {
      if (self->closed_ || fate != self->fate_ || fate->state.load() == JobFate::kAbandoned) return;
      std::shared_ptr<admission::Places> share;
      if (request->authenticated && request->authenticated->context.authenticated && !refused) {
        const auth::AuthContext& caller = request->authenticated->context;
        share = self->listener_->shares().ForIdentity(caller.domain, caller.principal);
      }
      self->request_ = std::move(*request);
      if (refused) {
        // The body stays unread: the connection cannot be reused.
        self->keep_alive_ = false;
        self->write(std::move(*refused), true);
        return;
      }
      // A caller with a configured identity holds a place of its own
      // share from now on, rather than its address's, when it can.
      if (share) self->join_caller_share(std::move(share));
      self->read_body_after_head(body_limit);
    });
  });
}

void Connection::join_caller_share(std::shared_ptr<admission::Places> share) {
  const auto give_way = [weak = weak_from_this()] {
    return admission::Places::GiveWay([weak](admission::GiveWayClass) {
      if (auto connection = weak.lock()) connection->give_way();
    });
  };
  admission_.join_share(*share, give_way, SocketBacklogOf(socket_.native_handle()));
}

void Connection::read_body_after_head(uint64_t body_limit) {
  if (!match_.takes_body && !parser_->is_done()) {
    // A body where none belongs is not read: the answer goes now, and the
    // connection closes after it, reading away no more than a little of
    // what its client still sends, so that nobody holds a place by
    // dripping a body nobody wants.
    keep_alive_ = false;
    read_away_left_ = admission::kReadAwayBytes;
    parser_.reset();
    dispatch(BodyOutcome::kComplete);
    return;
  }
  if (listener_->options().ledger && !parser_->is_done()) {
    body_caller_ = BodyCaller(request_, peer_);
    const auto declared = parser_->content_length();
    // A body of unknown length holds room as it grows (parse_body).
    const uint64_t first =
        std::min<uint64_t>(declared ? uint64_t{*declared} : kUnsizedBodyRoomStep, body_limit);
    with_body_room(first, [self = shared_from_this(), body_limit] { self->start_body(body_limit); });
    return;
  }
  start_body(body_limit);
}

void Connection::with_body_room(uint64_t bytes, std::function<void()> then) {
  const std::shared_ptr<admission::Ledger>& ledger = listener_->options().ledger;
  if (!ledger || !body_caller_ || bytes <= body_room_bytes_) {
    then();
    return;
  }
  if (!body_room_) body_room_ = std::make_shared<std::vector<admission::Holding>>();
  const uint64_t more = bytes - body_room_bytes_;
  auto continuation = std::make_shared<std::function<void()>>(std::move(then));
  auto reserved = ledger->ReserveOrWait(
      admission::Account::kRequestMemory, *body_caller_, more,
      [weak = weak_from_this(), weak_fate = std::weak_ptr<JobFate>(fate_),
       continuation](admission::Holding held) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->socket_.get_executor(),
                   [self, weak_fate, continuation,
                    room = std::make_shared<admission::Holding>(std::move(held))] {
                     auto fate = weak_fate.lock();
                     if (self->closed_ || !fate || fate != self->fate_ || !self->body_room_) return;
                     self->room_wait_.reset();
                     self->body_room_bytes_ += room->bytes();
                     self->body_room_->push_back(std::move(*room));
                     (*continuation)();
                   });
      });
  if (!reserved) {
    // Larger than the caller may hold at all: never read.
    keep_alive_ = false;
    parser_.reset();
    write(HttpResponse::Text(413, reserved.error().message), true);
    return;
  }
  if (auto* held = std::get_if<admission::Holding>(&*reserved)) {
    body_room_bytes_ += held->bytes();
    body_room_->push_back(std::move(*held));
    (*continuation)();
    return;
  }
  // Waiting for room is the server's own work: no peer is waited on.
  room_wait_ = std::get<admission::Ledger::Waiting>(std::move(*reserved)).wait;
  room_asked_ = more;
  room_since_ = Clock::now();
  admission_.working();
  rearm();
}

void Connection::start_body(uint64_t body_limit) {
  body_limit_ = body_limit;
  // A client waiting for "100 Continue" gets it now that the head passed.
  if (auto expect = request_.headers.first("expect"); expect && ascii_iequals(*expect, "100-continue")) {
    auto shared =
        std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, request_.version);
    continuing_ = true;
    bhttp::async_write(socket_, *shared,
                       [self = shared_from_this(), shared, body_limit](beast::error_code ec, size_t) {
                         self->continuing_ = false;
                         if (self->closed_ || !self->fate_) return;
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->parser_->limit_body(body_limit);
                         self->read_body();
                       });
    return;
  }
  parser_->limit_body(body_limit);
  read_body();
}

void Connection::read_body() {
  reading_body_ = true;
  // Each put() then parses all it can of what has arrived.
  parser_->eager(true);
  parse_body();
}

// What has arrived is parsed before more is read; the parser leaves in the
// buffer only a line it has not seen the end of (a chunk size, a trailer).
void Connection::parse_body() {
  beast::error_code ec;
  while (!parser_->is_done() && buffer_.size() > 0) {
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser_->is_done()) {
    if (parser_->stalled_on_bare_line_feed(buffer_.data())) {
      ec = bhttp::error::bad_line_ending;
    } else if (buffer_.size() >= buffer_.max_size()) {
      ec = bhttp::error::buffer_overflow;
    }
  }
  if (ec || parser_->is_done()) {
    on_body(ec);
    return;
  }
  const size_t room = std::min<size_t>(65'536, buffer_.max_size() - buffer_.size());
  // A body of unknown length takes room in steps before it can pass what
  // it holds.
  if (body_caller_ && !parser_->content_length()) {
    const uint64_t could_hold = parser_->request().body.size() + buffer_.size() + room;
    if (could_hold > body_room_bytes_ && body_room_bytes_ < body_limit_) {
      const uint64_t next =
          std::min(body_limit_, std::max(could_hold, body_room_bytes_ + kUnsizedBodyRoomStep));
      with_body_room(next, [self = shared_from_this()] { self->parse_body(); });
      return;
    }
  }
  reader_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t got) {
    self->buffer_.commit(got);
    if (ec == asio::error::eof) {
      // Every request body has an end of its own.
      ec = bhttp::error::partial_message;
    }
    if (ec || self->closed_ || !self->fate_) {
      self->on_body(ec ? ec : asio::error::operation_aborted);
      return;
    }
    self->parse_body();
  });
}

void Connection::on_body(beast::error_code ec) {
  reading_body_ = false;
  // The request timed out while its body was read: the 408 has been
  // answered and this request is over.
  if (closed_ || !fate_) return;
  BodyOutcome outcome = BodyOutcome::kComplete;
  if (ec == bhttp::error::body_limit) {
    outcome = BodyOutcome::kTooLong;
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
             ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
    // Malformed framing (a bad chunk size or line ending, a trailer line
    // too long to hold) is the client's error, as a malformed head is.
    keep_alive_ = false;
    parser_.reset();
    write(HttpResponse::Text(400, "bad request"), true);
    return;
  } else if (ec) {
    outcome = BodyOutcome::kFailed;
  }
  if (outcome != BodyOutcome::kComplete) {
    // The rest of the body is unread: the connection cannot be reused.
    keep_alive_ = false;
    body_room_.reset();
  } else {
    request_.body = std::move(parser_->request().body);
    request_.body_room = std::move(body_room_);
  }
  body_room_bytes_ = 0;
  body_caller_.reset();
  parser_.reset();
  dispatch(outcome);
}

void Connection::dispatch(BodyOutcome outcome) {
  admission_.working();
  auto self = shared_from_this();
  std::shared_ptr<JobFate> fate = fate_;
  request_version_ = request_.version >= 11 ? 11 : 10;
  auto request = std::make_shared<HttpRequest>(std::move(request_));
  request->cancellation = fate->nobody_waits;
  // Watched for only once the route's work awaits the signal (a session
  // call does once it has waited a while): a route that answers at once, or
  // soon, costs its request no wait on the socket.
  fate->nobody_waits->when_awaited([weak = weak_from_this(), weak_fate = std::weak_ptr<JobFate>(fate)] {
    auto connection = weak.lock();
    if (!connection) return;
    asio::post(connection->socket_.get_executor(), [connection, weak_fate] {
      auto awaited = weak_fate.lock();
      if (connection->closed_ || !awaited || awaited != connection->fate_ || connection->watching_peer_) return;
      connection->watch_peer();
    });
  });
  // The route runs on this I/O thread as a blocking section, right after
  // this task: while a handler waits (for a session worker's reply, say)
  // the loop's other threads, or a stand-in, serve meanwhile, and an answer
  // that needs no wait never leaves the thread. The answer is written on
  // the connection's strand, where the request time-out may already have
  // answered 408.
  listener_->runtime().spawn_blocking_section([self, fate, request, outcome, match = match_,
                                               layered = layered_, kept = kept_]() mutable {
    int expected = JobFate::kPending;
    if (!fate->state.compare_exchange_strong(expected, JobFate::kStarted)) return;
    const Router& router = self->listener_->router();
    HttpResponse response;
    try {
      RouteHandler route = [&](HttpRequest& r) -> HttpResponse {
        if (match.bad_parameter) return HttpResponse::Text(400, "Invalid URL: path parameter is not valid UTF-8");
        if (!match.route) return HttpResponse::Empty(match.status);
        r.params = match.params;
        return match.route->handler(r);
      };
      if (layered) {
        response = outer_layer_finish(*router.state(), kept, *request, outcome, route);
      } else if (outcome == BodyOutcome::kComplete) {
        response = route(*request);
      } else {
        response = HttpResponse::Text(outcome == BodyOutcome::kTooLong ? 413 : 400,
                                      outcome == BodyOutcome::kTooLong ? "length limit exceeded"
                                                                       : "failed to read the request body");
      }
    } catch (const std::exception& e) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", e.what()}});
      response = HttpResponse::Text(500, "Service panicked");
    } catch (...) {
      logging::Log(logging::Level::kError, kTarget, "HTTP route panicked", {{"error", "unknown exception"}});
      response = HttpResponse::Text(500, "Service panicked");
    }
    auto answer = std::make_shared<HttpResponse>(std::move(response));
    // Deferred: on a thread of the loop the write runs once the section has
    // ended, so that the client's next request, which the answer sets off,
    // never finds this thread still counted out of the loop.
    asio::defer(self->socket_.get_executor(), [self, fate, answer] {
      if (self->closed_ || fate != self->fate_ || fate->state.load() == JobFate::kAbandoned) return;
      self->end_peer_watch();
      self->write(std::move(*answer), !self->keep_alive_);
    });
  });
}

void Connection::watch_peer() {
  server::ClientEndWatch* watch = server::ClientEndWatch::Process();
  if (watch == nullptr) return;
  watching_peer_ = true;
  probed_ = false;
  // Told on the watch's thread, judged on the strand.
  peer_watching_ = watch->watch(
      socket_.native_handle(),
      [weak = weak_from_this(), weak_fate = std::weak_ptr<JobFate>(fate_)](server::ClientEndWatch::End end) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->socket_.get_executor(), [self, weak_fate, end] {
          auto fate = weak_fate.lock();
          if (self->closed_ || !fate || fate != self->fate_ || !self->watching_peer_) return;
          self->on_peer_end(end, *fate);
        });
      });
  if (!peer_watching_) watching_peer_ = false;
}

void Connection::on_peer_end(server::ClientEndWatch::End end, JobFate& fate) {
  if (end == server::ClientEndWatch::End::kGone) {
    fate.nobody_waits->cancel();
    return;
  }
  // The client sends no more; whether it still reads, only a write can
  // tell: to a client that closed, its stack answers with a reset, which
  // the watch then tells. The write is an interim answer (102), which an
  // HTTP/1.1 client reads past before its answer; an HTTP/1.0 client may
  // be sent none, so its call runs on, bounded by its time-outs. It is
  // sent only when nothing of an earlier answer waits in the socket, so
  // that it goes out whole, here, before the answer.
  if (probed_ || request_version_ != 11) return;
  probed_ = true;
  int queued = 0;
  if (::ioctl(socket_.native_handle(), TIOCOUTQ, &queued) != 0 || queued != 0) return;
  static constexpr std::string_view kProbe = "HTTP/1.1 102 Processing\r\n\r\n";
  const ssize_t sent = ::send(socket_.native_handle(), kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    fate.nobody_waits->cancel();
    return;
  }
  if (sent != static_cast<ssize_t>(kProbe.size())) {
    // Cut short, the answer that follows would be garbled: the connection
    // cannot carry it.
    fate.nobody_waits->cancel();
    keep_alive_ = false;
  }
}

void Connection::end_peer_watch() {
  // The watch ends as the answer goes out: a wait left would tell of the
  // client's end of a later request.
  if (!std::exchange(watching_peer_, false)) return;
  peer_watching_ = {};
}

std::optional<Connection::Clock::time_point> Connection::deadline() const {
  std::optional<Clock::time_point> at = admission_.deadline(draining_);
  auto sooner = [&at](Clock::time_point other) { at = at ? std::min(*at, other) : other; };
  if (head_wait_) sooner(head_until_);
  if (fate_) sooner(request_until_);
  if (linger_until_) sooner(*linger_until_);
  return at;
}

void Connection::rearm() {
  if (closed_) return;
  const std::optional<Clock::time_point> at = deadline();
  if (at && (!timer_armed_ || *at < timer_at_)) arm(*at);
}

void Connection::arm(Clock::time_point at) {
  timer_armed_ = true;
  timer_at_ = at;
  // Setting the time completes a pending wait as cancelled; that one's
  // handler sees a newer generation and does nothing.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](beast::error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->on_deadline();
  });
}

void Connection::on_deadline() {
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  if (linger_until_) {
    if (now >= *linger_until_) close();
    else arm(*linger_until_);
    return;
  }
  // The request's own time-out, whatever it waits for.
  if (fate_ && now >= request_until_) {
    on_timeout();
    return;
  }
  const admission::Phase phase = admission_.phase();
  const std::optional<Clock::time_point> policy = admission_.deadline(false);
  const bool head_over = head_wait_ && now >= head_until_;
  const bool wait_over = policy && now >= *policy;
  const bool stalled_draining = draining_ && admission_.stalled(now);
  if (head_over || wait_over || stalled_draining) {
    // A body that stops arriving ends as at the request's time-out (408);
    // any other wait ends with the connection.
    if (phase == admission::Phase::kReceivingRequest && reading_body_ && fate_ && !stalled_draining) {
      on_timeout();
    } else {
      close();
    }
    return;
  }
  if (const std::optional<Clock::time_point> next = deadline()) arm(*next);
}

void Connection::on_timeout() {
  if (closed_ || !fate_) return;
  // No room came for the body within the request's time: refused naming
  // the bound, its bytes never read.
  if (auto wait = std::exchange(room_wait_, nullptr); wait && wait->Cancel()) {
    fate_->abandon();
    keep_alive_ = false;
    parser_.reset();
    const std::string refusal = listener_->options()
                                    .ledger
                                    ->NoRoomNow(admission::Account::kRequestMemory, *body_caller_,
                                                room_asked_, Clock::now() - room_since_)
                                    .message;
    write(HttpResponse::Text(503, refusal), true);
    return;
  }
  // A job not started yet never runs; a started one's answer is dropped,
  // and the work it waits for is cancelled.
  fate_->abandon();
  keep_alive_ = false;
  // The "100 Continue" has not gone out whole: no answer can follow it.
  if (continuing_) {
    close();
    return;
  }
  // A body still being read is abandoned: its read ends now, and what the
  // client sends after the 408 is discarded by the lingering close.
  if (reading_body_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  write(HttpResponse::Empty(408), true);
}

void Connection::write(HttpResponse response, bool close_after) {
  if (closed_) return;
  fate_.reset();
  head_wait_ = false;
  close_after = close_after || !keep_alive_ || draining_;
  admission_.sending();
  rearm();
  answer_begun_ = false;
  std::shared_ptr<ResponseMessage> message;
  std::shared_ptr<ResponseSerializer> serializer;
  try {
    message = std::make_shared<ResponseMessage>();
    message->version(request_.version == 10 ? 10 : 11);
    message->result(response.status);
    for (const HeaderField& field : response.headers) message->insert(field.name, field.value);
    const size_t length = response.body.size();
    if (!is_head_) message->body() = std::move(response.body);
    message->keep_alive(!close_after);
    message->content_length(length);
    if (is_head_) message->body().clear();
    // A HEAD answer announces the GET body's length and sends none.
    serializer = std::make_shared<ResponseSerializer>(*message);
    if (is_head_) serializer->split(true);
  } catch (const std::exception& e) {
    answer_failed(e.what());
    return;
  }
  write_part(std::move(message), std::move(serializer), close_after);
}

void Connection::answer_failed(std::string_view error) {
  logging::Log(logging::Level::kError, kTarget, "HTTP answer could not be written",
               {{"error", std::string(error)}});
  // Once a byte of the answer is out, or the stand-in answer fails too,
  // nothing sound can follow on this connection.
  if (answer_begun_ || std::exchange(answer_failing_, true)) {
    close();
    return;
  }
  keep_alive_ = false;
  write(HttpResponse::Text(500, "Service panicked"), true);
}

void Connection::write_part(std::shared_ptr<ResponseMessage> message,
                            std::shared_ptr<ResponseSerializer> serializer, bool close_after) {
  if (closed_) return;
  // A client that stops reading (one that pipelines requests and never
  // reads the answers, say, or takes a little now and then) would hold the
  // connection and its answer for ever, and keep a drain from ending: the
  // answer must move by the policy's measure, else the connection closes.
  auto done = [self = shared_from_this(), message, serializer, close_after](beast::error_code ec,
                                                                            size_t bytes) mutable {
    if (self->closed_) return;
    if (ec) {
      self->close();
      return;
    }
    self->admission_.sent(bytes);
    self->answer_begun_ = true;
    // A HEAD answer ends with its header.
    if (!(self->is_head_ ? serializer->is_header_done() : serializer->is_done())) {
      self->write_part(std::move(message), std::move(serializer), close_after);
      return;
    }
    if (close_after) {
      self->linger_close(admission::kLingerAfterAnswer);
      return;
    }
    self->read_head();
  };
  try {
    bhttp::async_write_some(socket_, *serializer, std::move(done));
  } catch (const std::exception& e) {
    answer_failed(e.what());
  }
}

}  // namespace tazu_rpc::http
