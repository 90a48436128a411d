// The TLS side of a mutual-TLS TCP connection: the server handshake within
// a deadline on the blocking socket, then one TLS stream (the connection's
// TLS state and its socket under one mutex) read by a TlsReader and written
// by a TlsWriter.
//
// Records go through a socket layer of our own: handshake reads wait at
// most until the handshake deadline (every read, however the peer spreads
// its bytes); written records collect in a buffer and go out in one send at
// each flush point, and the writer also gathers small plaintext writes into
// full records until Flush. A read first sends whatever is pending, so a
// buffered answer never waits for the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/tcp/peer_watch.h"
#include "tazu_rpc/wire/io.h"

struct ssl_ctx_st;

namespace tazu_rpc::tcp {

class TlsStream;

// The handshake of the server side of a connection on `socket_fd` (owned
// from here on, closed with the stream). Errors:
//   Other    "create TLS server connection: " + the TLS library's text
//   TimedOut "direct TCP mutual-TLS handshake timed out" (no time left)
//   Other    "mutual-TLS handshake: " + what failed: a read that waited
//            past the deadline ("... os error 11"), a refused or missing
//            certificate, a peer that closed; a refused certificate adds
//            why in parentheses (an unknown issuer, not a client
//            certificate, expired, none sent, the client's refusal of ours)
// Each failure is logged at debug with its text (target "tazu_rpc.tcp",
// "mutual-TLS handshake failed", field `error`).
// On failure the socket is closed. With a watch, every wait of the stream
// for its peer (the handshake's, and later the records' both ways) is one
// of the watch's, and what moves is reported on it; the watch outlives the
// stream.
// When the client ended the handshake with an alert about the server's
// certificate (it does not trust it, it has expired, ...), `client_alert`,
// if given, receives the alert's name ("certificate expired", "unknown
// CA"): the client refused us, not we it. So it does when the client
// closed the connection on our certificate without an alert while that
// certificate is outside its validity ("none: the client closed the
// connection on the server certificate, which has expired").
std::expected<std::shared_ptr<TlsStream>, io::IoError> AcceptTls(
    ssl_ctx_st* context, int socket_fd, std::chrono::steady_clock::time_point deadline,
    PeerWatch* watch = nullptr, std::string* client_alert = nullptr);

class TlsStream {
 public:
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The DER of the client's end-entity certificate as the handshake
  // verified it; empty when there is none.
  std::vector<uint8_t> PeerCertificateDer() const;

  struct State;

 private:
  friend std::expected<std::shared_ptr<TlsStream>, io::IoError> AcceptTls(
      ssl_ctx_st*, int, std::chrono::steady_clock::time_point, PeerWatch*, std::string*);
  friend class TlsReader;
  friend class TlsWriter;
  explicit TlsStream(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Plaintext from the stream; 0 once the peer closed.
class TlsReader final : public wire::ByteSource {
 public:
  explicit TlsReader(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  // Whether the TLS state holds input already taken from the socket
  // (plaintext or records), which a wait on the socket would not see.
  bool HasPendingInput() const;

 private:
  std::shared_ptr<TlsStream> stream_;
};

// Plaintext to the stream, sent at Flush (or as soon as a full buffer of
// records is ready).
class TlsWriter final : public wire::ByteSink {
 public:
  explicit TlsWriter(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override;
  std::expected<void, io::IoError> Flush() override;

 private:
  std::shared_ptr<TlsStream> stream_;
};

}  // namespace tazu_rpc::tcp
