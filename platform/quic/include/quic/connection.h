// An established QUIC connection and its bidirectional streams.
//
// Connection is a shared handle: copies refer to one connection. When the
// last handle of a connection (its Connection copies and its stream halves)
// is dropped without an explicit close, the connection is closed with
// application error code 0 and no reason.
//
// A bidirectional stream has two halves, each a movable handle used by one
// thread at a time: SendStream writes to the peer, RecvStream reads what the
// peer sends. Dropping a SendStream finishes it; dropping a RecvStream that
// has not seen the end of the stream stops it with code 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quic/address.h"
#include "quic/error.h"
#include "quic/keys.h"
#include "quic/operation.h"
#include "quic/send_watch.h"

namespace quic {

namespace internal {
struct ConnectionShared;
}  // namespace internal

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  int64_t id() const { return id_; }

  // Queues bytes for sending and completes with how many were taken: at least
  // one of a non-empty span, at most what the stream's bounded send buffer
  // has room for. Bytes leave the buffer once the peer has acknowledged them,
  // and are sent as the peer's flow-control credit allows, so a write waits
  // while the buffer is full.
  // The span must stay valid until the completion runs or cancel() returns
  // true. An empty span completes with 0 at once. Fails once the stream was
  // finished or reset here, stopped by the peer (kStopped, with its code), or
  // the connection is gone.
  Operation write(std::span<const uint8_t> bytes, Completion<size_t> done);
  // Taken bytes are already on their way: flushing completes at once. Fails
  // only when this half is already finished or reset.
  Result<void> flush();
  // Ends the stream after the bytes taken so far.
  Result<void> finish();
  // Abandons the stream: unsent and unacknowledged bytes are dropped and the
  // peer's reads fail with `code`.
  Result<void> reset(uint64_t code);
  // What the peer does with the bytes taken, for any thread to look at;
  // null for a default-constructed handle.
  const std::shared_ptr<const SendWatch>& watch() const { return watch_; }

 private:
  friend struct internal::ConnectionShared;
  SendStream(std::shared_ptr<internal::ConnectionShared> conn, int64_t id,
             std::shared_ptr<const SendWatch> watch);
  std::shared_ptr<internal::ConnectionShared> conn_;
  std::shared_ptr<const SendWatch> watch_;
  int64_t id_ = -1;
  bool closed_ = false;  // finished or reset by this side
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  int64_t id() const { return id_; }

  // Completes with 1 or more bytes placed at the start of `into`, or 0 at the
  // end of the stream. Fails when the peer reset the stream (kReset, with its
  // code), after stop(), or when the connection is gone. `into` must stay
  // valid until the completion runs or cancel() returns true; a cancelled read
  // consumes nothing. Bytes read give the peer new flow-control credit.
  Operation read(std::span<uint8_t> into, Completion<size_t> done);
  // Tells the peer to stop sending (STOP_SENDING with `code`); unread bytes
  // are dropped.
  Result<void> stop(uint64_t code);

 private:
  friend struct internal::ConnectionShared;
  RecvStream(std::shared_ptr<internal::ConnectionShared> conn, int64_t id);
  std::shared_ptr<internal::ConnectionShared> conn_;
  int64_t id_ = -1;
  bool stopped_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  // The peer's endpoint id, proven by its certificate in the handshake.
  PublicKey remote_id() const;
  SocketAddress remote_address() const;
  // The application protocol the handshake agreed on.
  const std::string& alpn() const;

  // The next bidirectional stream the peer opens. Fails once the connection
  // is closed or lost.
  Operation accept_bi(Completion<BiStream> done);
  // Opens a bidirectional stream, waiting while the peer allows no more. The
  // peer learns of it with its first bytes.
  Operation open_bi(Completion<BiStream> done);

  // Closes the connection with an application error code and reason text
  // (at most 1024 bytes are sent). Pending operations fail (kLocallyClosed)
  // and streams take nothing more, but what they have taken still reaches
  // the peer: the close is sent once the peer has acknowledged every byte
  // and FIN in flight and a probe timeout (at least 100 ms) more has passed,
  // for its reader to take them; or once the peer has acknowledged nothing
  // new for 3 seconds (it is gone), or once what is left has waited 1
  // second, before the close or since, only for flow-control credit the
  // peer does not give (it does not read); or after 10 seconds whatever it
  // does.
  void close(uint64_t code, std::string_view reason);
  // Why the connection ended, once it has.
  std::optional<Error> close_reason() const;

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend struct internal::ConnectionShared;
  explicit Connection(std::shared_ptr<internal::ConnectionShared> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<internal::ConnectionShared> shared_;
};

}  // namespace quic
