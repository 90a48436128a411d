// The state EndpointCore keeps per validated attempt, connection and stream,
// and the small helpers its parts share: the datagram side (core_packets.cc),
// the connection life cycle (core_connections.cc) and the streams with their
// flow control (core_streams.cc).
#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"

namespace quic::internal {

inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxPacket = 1452;

inline std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string CidKey(const ngtcp2_cid& cid) { return CidKey(cid.data, cid.datalen); }

ngtcp2_cid RandomCid();

// Routes what a server session's TLS hands over to send through the
// connection's handshake observer; set after the QUIC library's TLS glue,
// whose own routing it replaces.
void ObserveSentHandshake(gnutls_session_t session);

Error LocallyClosed();
Error EndpointClosedError();

struct ReadOp {
  std::shared_ptr<OperationState> op;
  std::span<uint8_t> into;
  Completion<size_t> done;
};
struct WriteOp {
  std::shared_ptr<OperationState> op;
  std::span<const uint8_t> bytes;
  Completion<size_t> done;
};

struct EndpointCore::Stream {
  int64_t id = -1;
  // Receive side: bytes the peer sent that the reader has not consumed.
  std::deque<std::vector<uint8_t>> rx;
  size_t rx_front = 0;  // consumed bytes of rx.front()
  uint64_t rx_buffered = 0;
  bool rx_fin = false;       // the peer's FIN arrived (all bytes are in rx)
  bool rx_end_read = false;  // the reader saw the end
  bool rx_reset = false;
  uint64_t rx_reset_code = 0;
  bool rx_stopped = false;  // stop() here
  std::optional<ReadOp> reader;

  // Send side. Bytes stay in tx until the peer acknowledges them: the QUIC
  // library retransmits lost data from these buffers, so they must not move
  // or be freed before. tx chunks are only appended to within their capacity.
  std::deque<std::vector<uint8_t>> tx;
  uint64_t tx_base = 0;     // stream offset of tx.front()[0]
  uint64_t tx_acked = 0;    // everything below is acknowledged
  uint64_t tx_sent = 0;     // everything below was handed to the QUIC library
  uint64_t tx_written = 0;  // everything below was taken from writers
  bool fin_requested = false, fin_sent = false;
  bool tx_reset = false;
  bool tx_stopped = false;  // the peer stopped it
  uint64_t tx_stop_code = 0;
  bool queued = false;
  std::optional<WriteOp> writer;
  // What the send half's handles see of the peer's acknowledgements.
  std::shared_ptr<SendWatch> watch = std::make_shared<SendWatch>();

  bool quic_closed = false;
  bool send_released = false, recv_released = false;
};

struct EndpointCore::PendingIncoming {
  uint64_t id = 0;
  size_t socket = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  uint32_t version = 0;
  ngtcp2_cid dcid{}, scid{}, odcid{};
  bool retried = false;
  std::vector<uint8_t> token;  // the verified Retry token, when retried
  std::vector<std::vector<uint8_t>> datagrams;
  bool taken = false;
};

struct EndpointCore::Conn {
  enum State { kHandshaking, kEstablished, kClosing, kDraining, kGone };

  EndpointCore* core = nullptr;
  uint64_t id = 0;
  bool server = false;
  size_t socket = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  State state = kHandshaking;

  ngtcp2_conn* quic = nullptr;
  gnutls_session_t tls = nullptr;
  TlsSessionRef tls_ref{};
  TlsPeer peer;
  std::vector<std::string> client_alpns;
  std::string alpn;
  std::vector<std::string> cids;
  // A server connection whose client's address is not yet proven (no Retry,
  // handshake not completed).
  bool unvalidated = false;

  bool handshake_completed = false;  // set in the library's callback
  // Told of the handshake's datagrams; dropped once it has finished or failed.
  HandshakeObserver handshake_observer;
  std::optional<Waiter<Completion<Connection>>> handshake_waiter;
  std::shared_ptr<ConnectionShared> pending_handle;  // the handshake's result, not yet delivered
  std::weak_ptr<ConnectionShared> handle;
  bool handle_alive = false;
  bool connecting_alive = false;
  std::optional<Error> error;

  std::unordered_map<int64_t, std::unique_ptr<Stream>> streams;
  std::deque<int64_t> accept_queue;
  std::deque<Waiter<Completion<BiStream>>> accept_waiters, open_waiters;
  std::deque<int64_t> send_queue;
  std::vector<int64_t> touched;
  uint64_t extend_streams = 0;
  uint64_t extend_conn = 0;

  ngtcp2_tstamp close_deadline = UINT64_MAX;
  // An application close of an established connection: it goes on sending
  // and retransmitting what its streams have taken (taking nothing new) and
  // sends this close once the peer has acknowledged all of it and a hold of
  // one PTO (at least kCloseHold) has passed; or once the peer has
  // acknowledged nothing new for kCloseStall (it is gone), or once only
  // its credit has held the rest back for kCloseUnread (it does not read),
  // or at linger_until whatever it does. A slow peer that keeps
  // acknowledging gets its answer whole; a fixed bound cut such a peer off
  // mid-answer. An acknowledgement says the peer's stack has the bytes, not
  // that its application has read them, and a stack may drop what is unread
  // when the close arrives (quic-go does): the hold gives a busy reader time
  // to take them.
  bool lingering = false;
  uint64_t linger_code = 0;
  std::string linger_reason;
  // kCloseStall (or kCloseUnread) past the last progress, <= linger_until.
  ngtcp2_tstamp linger_deadline = UINT64_MAX;
  ngtcp2_tstamp linger_progress_at = 0;  // the close, or the last acknowledgement since
  ngtcp2_tstamp linger_until = UINT64_MAX;
  uint64_t linger_acks = 0;                      // stream_acks at linger_progress_at
  ngtcp2_tstamp linger_hold_until = UINT64_MAX;  // set once nothing is in flight
  uint64_t stream_acks = 0;                      // acknowledgements of stream data so far
  std::vector<uint8_t> close_packet;
  // The close goes out again after one and two PTOs: a peer with nothing
  // more to send would otherwise learn of a lost close only by its idle
  // timeout.
  uint32_t close_copies_left = 0;
  ngtcp2_duration close_pto = 0;
  ngtcp2_tstamp close_resend_at = UINT64_MAX;
  uint32_t packets_while_closing = 0;
  bool dirty = false;

  ~Conn() {
    if (quic) ngtcp2_conn_del(quic);
    if (tls) gnutls_deinit(tls);
  }
};

}  // namespace quic::internal
