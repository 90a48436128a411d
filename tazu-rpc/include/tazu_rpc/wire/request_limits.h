// What one request on a stream transport (a TCP connection, a peer-to-peer
// stream) may make the server hold, and the refusals a peer gets past it.
//
// The serve loop reads its requests through a source that carries the bound
// (wire::ByteSource::message_limit), so every IPC stream read from the
// connection (a request stream, and the input stream of a stream call) is
// bounded by it: a message whose declared length passes the room left is
// refused before its bytes are read, and the dictionaries a stream
// accumulates count against the same room. The number is the one that bounds
// an HTTP request's body, so a client is refused on these transports exactly
// where HTTP would refuse it.
//
// The refusals of a request the server will not read on are answered in
// band (an error stream the peer can read) and then end the connection: what
// follows in its input cannot be trusted as framing. They are:
//   - "ValueError" "request message of N bytes refused: a request may hold
//     at most M bytes" (error_kind "request_too_large");
//   - "IOError" "request did not arrive within the request time limit of
//     S s" (error_kind "request_timeout"), and "IOError" "request head did
//     not arrive within S s of its first byte" (error_kind
//     "request_head_timeout"): the transports' deadlines on a request's
//     bytes (admission/rules.h), raised by their sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tazu_rpc/admission/ledger.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::wire {

// The default of the HTTP body limit, and so of a request here: 65 MiB,
// room for a bind turn of the default 64 MiB upload limit and its framing.
inline constexpr uint64_t kDefaultMaxRequestBytes = 68'157'440;

struct RequestLimits {
  // The most one IPC stream read from the connection may hold at once: the
  // message being read and the dictionaries before it.
  uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  // What every request of the connection's caller holds together with its
  // other requests, on every connection and stream: each message's bytes
  // are reserved in the ledger's request memory before they are read, and
  // a message waits up to room_wait for room (a caller at its share waits
  // for its own requests to end), then is refused in band
  // ("request_budget_exhausted"); one larger than the caller's share is
  // refused at once ("request_too_large"). Null ledger: nothing counts.
  std::shared_ptr<admission::Ledger> ledger = nullptr;
  std::optional<admission::CallerKey> caller = std::nullopt;
  std::chrono::nanoseconds room_wait = std::chrono::seconds(300);
};

RpcError request_too_large(uint64_t declared, uint64_t limit);
RpcError request_timed_out(std::chrono::nanoseconds limit);
RpcError request_head_timed_out(std::chrono::nanoseconds limit);

// Whether `error` is one of the refusals above, or the ledger's refusal of
// a request's room ("request_budget_exhausted", admission/ledger.h):
// answered in band, then the connection ends.
bool is_request_refusal(const RpcError& error);

}  // namespace tazu_rpc::wire
