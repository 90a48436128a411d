// Errors of the QUIC endpoint.
//
// Every fallible operation answers Result<T>: the value or an Error. An Error
// has a kind, a display text, and for the kinds that carry one the QUIC error
// code and the peer's reason text, so that callers can tell a stream reset
// with code 7 from a connection the peer closed with code 0.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quic {

enum class ErrorKind {
  kInvalidArgument,    // a bad value handed to the API (key text, duration, address)
  kBind,               // a socket could not be opened or bound
  kEndpointClosed,     // the endpoint was closed before or during the operation
  kHandshake,          // the TLS/QUIC handshake failed locally (certificate, ALPN, id)
  kRefused,            // the peer refused the connection (CONNECTION_REFUSED)
  kApplicationClosed,  // the peer closed the connection: code() and reason()
  kTransportClosed,    // the peer closed with a QUIC transport error: code() and reason()
  kLocallyClosed,      // this side closed the connection
  kTimedOut,           // the connection's idle timeout passed
  kReset,              // the peer reset the stream: code()
  kStopped,            // the peer stopped reading the stream: code()
  kClosedStream,       // this side already finished, reset or stopped that half
  kInternal,           // a failure inside the QUIC or TLS library
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, uint64_t code = 0, std::string reason = {})
      : kind_(kind), message_(std::move(message)), code_(code), reason_(std::move(reason)) {}

  ErrorKind kind() const { return kind_; }
  // The display text, complete in itself ("stream reset by peer: error code 7").
  const std::string& message() const { return message_; }
  const std::string& ToString() const { return message_; }
  // The application or transport error code, where the kind carries one.
  uint64_t code() const { return code_; }
  // The peer's reason text of a closed connection (may be empty).
  const std::string& reason() const { return reason_; }

 private:
  ErrorKind kind_;
  std::string message_;
  uint64_t code_;
  std::string reason_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace quic
