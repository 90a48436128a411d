// The HTTP server: HTTP/1.1 (and 1.0) over TCP on the runtime's event loop,
// serving a Router.
//
// Connections are kept alive and their pipelined requests answered in
// order. For each request the I/O side parses the head (at most 128 KiB;
// a larger head gets 431), runs the body-limit layer and the outer layer's
// head half, answers "Expect: 100-continue", and reads the body; one blocking section (see Runtime::spawn_blocking_section)
// then runs the rest of the outer layer and the route on the same I/O
// thread, a stand-in serving the loop should it block, and the answer is
// written from there.
//
// Each wait on the client has its own deadline, well under the request
// timeout, which is the handler's limit:
//  - the head must be read whole within the head timeout (from the
//    connection's start or its previous answer), else the connection is
//    closed;
//  - the request timeout runs from the parsed head: when it passes first,
//    the client gets 408 and the connection is closed; a job not started by
//    then never runs, a started one finishes and its answer is dropped;
//  - a body must make progress: when it moves less than admission's
//    progress quantum (4 KiB) within the body progress timeout, the request
//    ends as at its timeout (408, then close);
//  - an answer must make progress likewise within the write progress
//    timeout, else the connection is closed (a client that has stopped
//    reading, or takes a little now and then).
// The connection is also closed after a parse error (400 for a head that
// frames its body badly, a Transfer-Encoding whose final coding is not
// chunked among them), a 413 sent without reading the body, and the answer
// to a request with a body that its route takes none of (router.h), read
// away only briefly.
//
// At most max_connections connections are open at once, one place each in
// an admission::Places (tazu_rpc/admission/places.h), which decides who
// gives way. At the bound new clients wait in the listen backlog; while
// one waits, the server asks admission for room every few tens of
// milliseconds: connections silent since their accept, then those stalled
// in a request or an answer, then idle keep-alive ones give way; never one
// whose request has arrived, that runs a route, or that moves its request
// or answer. A silent or idle one ends with an end of stream and a brief
// drain, so that a request it was sending meets no reset; a stalled one is
// closed. When nothing gives way for a waiting client within admission's
// refusal wait, it is accepted and answered 503 with "Connection: close";
// a few such answers linger at once (admission/cadence.h), a newer one
// ending the oldest's linger, so that refused clients never wait behind
// each other. A connection that gives way, or drains, reads and runs
// nothing more once its end of stream is sent.
// The warnings "HTTP connection limit reached; closing connections to make
// room" (with the kinds closed) and "HTTP connection limit reached;
// refusing new connections with 503" are each logged once per burst.
//
// serve() runs until its cancellation token is cancelled: it then stops
// accepting, ends the connections that only wait on their peer (idle ones,
// and requests or answers that have stalled, or stall from then on), lets
// requests in flight finish (their answers carry "Connection: close") and
// returns when no connection is left.
// The abort token of ServeOptions cuts that short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tazu_rpc/admission/ledger.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/runtime.h"

namespace tazu_rpc::http {

inline constexpr size_t kMaxRequestHeadBytes = 131'072;
// The body limit of routes outside the layers (health probes and the like,
// which take no body), so that no route reads an unbounded body; a longer
// one gets 413 "length limit exceeded".
inline constexpr uint64_t kMaxUnlayeredBodyBytes = 1u << 20;
// The default wait for a request head.
inline constexpr std::chrono::seconds kHeadTimeout{20};
// The default longest waits for a request body, and an answer, to make
// progress.
inline constexpr std::chrono::seconds kBodyProgressTimeout{30};
inline constexpr std::chrono::seconds kWriteProgressTimeout{30};

// A bound, listening TCP socket (address reuse on, the system's largest
// backlog).
class HttpListener {
 public:
  // Fails with "IOError" and the message "bind {address}: {system's text}"
  // (address in use, ...). `scope_id` is the zone of a link-local IPv6
  // address (0: none).
  static Result<HttpListener> bind(const net::SocketAddress& address, uint32_t scope_id = 0);

  HttpListener(HttpListener&& other) noexcept;
  HttpListener& operator=(HttpListener&& other) noexcept;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  // The bound address (with the port the system chose for port 0).
  const net::SocketAddress& local_address() const { return local_; }
  // Hands the socket over; the listener no longer owns it.
  int release();

 private:
  HttpListener(int fd, net::SocketAddress local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  net::SocketAddress local_;
};

struct ServeOptions {
  size_t max_head_bytes = kMaxRequestHeadBytes;
  // The request timeout; by default the router state's request_timeout,
  // or 30 s for a router without layers.
  std::optional<std::chrono::nanoseconds> request_timeout = std::nullopt;
  // Cancelling it closes the listener and every connection at once, whether
  // serving or draining; answers of requests still running are dropped, and
  // serve returns without waiting for the I/O threads to run the closes.
  std::optional<runtime::CancellationToken> abort = std::nullopt;
  // The wait for a request head, idle keep-alive time included; never
  // longer than the request timeout.
  std::chrono::nanoseconds head_timeout = kHeadTimeout;
  // The longest a request body may go without progress (admission's
  // progress quantum arriving), and an answer without the client taking as
  // much; never longer than the request timeout.
  std::chrono::nanoseconds body_progress_timeout = kBodyProgressTimeout;
  std::chrono::nanoseconds write_progress_timeout = kWriteProgressTimeout;
  // The most connections open at once; by default default_max_connections
  // of the process's descriptor limit and the machine's physical memory.
  std::optional<size_t> max_connections = std::nullopt;
  // The kernel holds back connections that have sent nothing
  // (net::DeferAccept), so that clients with a request come out of the
  // backlog first. Off for tests in which a silent peer must hold a place
  // the moment it connects.
  bool defer_accept = true;
  // Where the bodies of each caller's requests count together with its
  // other requests (admission/ledger.h): a body's room is reserved before
  // its first byte is read; a body larger than its caller's share is
  // answered 413, one that finds no room within the request timeout 503,
  // each naming the bound. Null: nothing counts.
  std::shared_ptr<admission::Ledger> ledger = nullptr;
};

// The default bound of connections, as admission derives it from the
// process's descriptor limit and the machine's memory for heads of
// `max_head_bytes` (admission::HttpConnectionBound).
size_t default_max_connections(uint64_t descriptor_limit, uint64_t physical_memory, size_t max_head_bytes);

// Serves `router` on `listener` until `token` is cancelled and every
// connection has ended. Blocks the calling thread, which must not be one of
// the runtime's I/O threads.
Result<void> serve(runtime::Runtime& runtime, HttpListener listener, std::shared_ptr<const Router> router,
                   runtime::CancellationToken token, ServeOptions options = {});

}  // namespace tazu_rpc::http
