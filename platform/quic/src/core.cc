/*
 * Runs an endpoint's QUIC and TLS state on ngtcp2 and GnuTLS: datagrams, timers and application
 * requests come in, packets leave through the transmit callback and results go out as completions.
 * A datagram is routed by its destination connection id to a live connection, to an attempt
 * awaiting acceptance, or to HandleUnknown. Library callbacks record into the Conn, AfterEvent
 * acts on the records and marks the connection dirty, and Flush then writes its packets. The
 * tables take no lock, so one thread must make the calls, running Flush and RunCompletions after
 * events and OnTimers when NextExpiry falls due.
 */
#include "core.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "shared.h"

namespace quic::internal {

namespace {

// Length of the ids RandomCid makes. A short-header packet does not say how long its id is, so
// OnDatagram hands this same value to the decoder; if the two differed, packets would no longer
// find their connection.
constexpr size_t kCidLen = 16;
// Largest UDP payload sent. It sizes the single-packet buffers and, times kMaxBatchPackets, the
// batch buffer: 32 x 1452 = 46,464 bytes.
constexpr size_t kMaxPacket = 1452;
// Packets of one connection handed to the socket at once: well within the
// 64 segments and 64 KiB that one segmented send may carry.
constexpr size_t kMaxBatchPackets = 32;
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Ids are raw bytes and may contain zeros, so the length is passed explicitly and the string
// serves purely as a map key.
std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string CidKey(const ngtcp2_cid& cid) { return CidKey(cid.data, cid.datalen); }

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

Error LocallyClosed() { return Error(ErrorKind::kLocallyClosed, "connection closed locally"); }
Error EndpointClosedError() { return Error(ErrorKind::kEndpointClosed, "endpoint closed"); }

// Turns the library's account of how a connection ended into an Error. The type is looked at
// before the code because an application may close with any number: its code 2 must not be read as
// the transport code CONNECTION_REFUSED, which is also 2.
Error RemoteCloseError(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  auto with_reason = [&](std::string text) { return reason.empty() ? text : text + ": " + reason; };
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return Error(ErrorKind::kApplicationClosed,
                   with_reason("connection closed by peer: application error code " +
                               std::to_string(cc.error_code)),
                   cc.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return Error(ErrorKind::kTimedOut, "connection timed out");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return Error(ErrorKind::kHandshake, "the peer supports no common QUIC version");
    default: break;
  }
  if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
    return Error(ErrorKind::kRefused, with_reason("connection refused by peer"), cc.error_code, reason);
  }
  // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x12a masks to 0x100, and
  // 0x12a & 0xff gives alert 42.
  if ((cc.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return Error(
        ErrorKind::kHandshake,
        with_reason("handshake refused by peer: TLS alert " + std::to_string(cc.error_code & 0xff)),
        cc.error_code, reason);
  }
  return Error(
      ErrorKind::kTransportClosed,
      with_reason("connection closed by peer: transport error code " + std::to_string(cc.error_code)),
      cc.error_code, reason);
}

// A read waiting for bytes. The span is the caller's memory, so it has to stay valid until the
// completion has run or the operation was cancelled.
struct ReadOp {
  std::shared_ptr<OperationState> op;
  std::span<uint8_t> into;
  Completion<size_t> done;
};
// A write waiting for room. ServiceStream copies what it takes into Stream::tx when it claims the
// operation, and the completion reports that count, which may be less than was offered.
struct WriteOp {
  std::shared_ptr<OperationState> op;
  std::span<const uint8_t> bytes;
  Completion<size_t> done;
};

}  // namespace

// Nanoseconds of the steady clock, the unit of ngtcp2's timestamps. The deadlines kept here are
// compared with it, so it must not be mixed with wall-clock time.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Both halves of one bidirectional stream. It outlives the library's own stream, so that a reader
// can still fetch buffered bytes after the close; MaybeFreeStream decides when it goes.
struct EndpointCore::Stream {
  int64_t id = -1;
  // Receive side: bytes the peer sent that the reader has not consumed.
  std::deque<std::vector<uint8_t>> rx;
  size_t rx_front = 0;  // consumed bytes of rx.front()
  // Unread bytes across all chunks. The peer has spent connection credit on them, so code that
  // discards chunks must add this count to Conn::extend_conn, or the connection's window shrinks
  // for good.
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
  // While the library holds the stream, tx_base <= tx_acked <= tx_sent <= tx_written. With two
  // 50-byte chunks, 60 bytes sent and 40 acknowledged, tx_base is still 0, because the first chunk
  // ends at 50 and is not fully acknowledged.
  uint64_t tx_base = 0;     // stream offset of tx.front()[0]
  uint64_t tx_acked = 0;    // everything below is acknowledged
  uint64_t tx_sent = 0;     // everything below was handed to the QUIC library
  uint64_t tx_written = 0;  // everything below was taken from writers
  // A requested FIN counts as work for WriteConn until the library has taken it, even when no
  // bytes are left to send.
  bool fin_requested = false, fin_sent = false;
  bool tx_reset = false;
  bool tx_stopped = false;  // the peer stopped it
  uint64_t tx_stop_code = 0;
  // True while the id is in Conn::send_queue, which keeps QueueSend from listing a stream twice.
  bool queued = false;
  std::optional<WriteOp> writer;

  // The library is done with the stream. Along with both release flags below it is needed before
  // the stream may be freed.
  bool quic_closed = false;
  bool send_released = false, recv_released = false;
};

// A client attempt nobody has accepted yet. It has no library connection and no TLS session, just
// the addressing and the raw datagrams, which AcceptIncoming replays once the application agrees.
struct EndpointCore::PendingIncoming {
  uint64_t id = 0;
  size_t socket = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  uint32_t version = 0;
  // The destination id of the client's Initial, the client's own id, and the destination id it
  // chose first. The first and last are equal unless a Retry made the client switch to an id
  // chosen here.
  ngtcp2_cid dcid{}, scid{}, odcid{};
  bool retried = false;
  std::vector<uint8_t> token;
  std::vector<std::vector<uint8_t>> datagrams;
  bool taken = false;
};

// One connection, from first packet until neither the library nor an application object needs it.
// It can outlive its library state (quic is null then) to hand its error to handles that still
// name it by id.
struct EndpointCore::Conn {
  // The order carries meaning: tests of the form state >= kClosing group the last three, in which
  // no packet is read by or written from the library any more.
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
  // Kept here because peer.alpns points at it for the life of a client connection.
  std::vector<std::string> client_alpns;
  std::string alpn;
  // The keys in the endpoint's cids_ that lead to this connection, so that FreeQuicState can
  // withdraw them all.
  std::vector<std::string> cids;

  bool handshake_completed = false;  // set in the library's callback
  std::optional<Waiter<Completion<Connection>>> handshake_waiter;
  std::shared_ptr<ConnectionShared> pending_handle;  // the handshake's result, not yet delivered
  std::weak_ptr<ConnectionShared> handle;
  // With connecting_alive, tells MaybeErase that an application object may still name this
  // connection by id. It is set when the handshake produces a handle and cleared by
  // DropConnectionHandle.
  bool handle_alive = false;
  bool connecting_alive = false;
  // Why the connection ended; the first reason stays. Once set, the connection is over for the
  // application even if it still lingers on the wire.
  std::optional<Error> error;

  std::unordered_map<int64_t, std::unique_ptr<Stream>> streams;
  std::deque<int64_t> accept_queue;
  std::deque<Waiter<Completion<BiStream>>> accept_waiters, open_waiters;
  std::deque<int64_t> send_queue;
  // Streams whose state changed in a callback, possibly listed several times. AfterEvent, or Flush
  // after a write pass, takes the list and serves them.
  std::vector<int64_t> touched;
  // Credit owed to the peer. Callbacks only add to these two counters; AfterEvent grants the sums
  // once the library call has returned.
  uint64_t extend_streams = 0;
  uint64_t extend_conn = 0;

  // End of the closing or draining period, when OnTimers frees the library state.
  ngtcp2_tstamp close_deadline = UINT64_MAX;
  // An application close of an established connection: it goes on sending
  // and retransmitting what its streams have taken (taking nothing new) and
  // sends this close once the peer has acknowledged all of it and a hold of
  // one PTO (at least kCloseHold) has passed; or once the peer has
  // acknowledged nothing new for kCloseStall (it is gone), or at
  // linger_until whatever it does. A slow peer that keeps acknowledging
  // gets its answer whole; a fixed bound cut such a peer off mid-answer. An
  // acknowledgement says the peer's stack has the bytes, not that its
  // application has read them, and a stack may drop what is unread when the
  // close arrives (quic-go does): the hold gives a busy reader time to take
  // them.
  bool lingering = false;
  uint64_t linger_code = 0;
  std::string linger_reason;
  ngtcp2_tstamp linger_deadline = UINT64_MAX;  // kCloseStall past the last progress, <= linger_until
  ngtcp2_tstamp linger_until = UINT64_MAX;
  uint64_t linger_acks = 0;                      // stream_acks when linger_deadline was set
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
  // True while the id waits in the endpoint's dirty_ list for Flush; tested before each push so
  // that it is listed once.
  bool dirty = false;

  ~Conn() {
    // The library keeps the TLS session as its native handle, so it goes first.
    if (quic) ngtcp2_conn_del(quic);
    if (tls) gnutls_deinit(tls);
  }
};

// The QUIC library's callbacks. They only record what happened; the core
// acts on it once the library call has returned (AfterEvent).
struct Callbacks {
  using Conn = EndpointCore::Conn;
  using Stream = EndpointCore::Stream;
  static Conn& C(void* user_data) { return *static_cast<Conn*>(user_data); }
  static Stream* S(Conn& c, int64_t id) {
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second.get();
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    C(ud).handshake_completed = true;
    return 0;
  }
  // Copies the bytes, because the library's buffer lasts no longer than this call. Credit for them
  // is returned when a reader consumes them, not here, so a slow reader slows the peer. A FIN may
  // come with data or alone.
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) {
    Conn& c = C(ud);
    Stream* s = S(c, id);
    if (s == nullptr || s->rx_stopped || s->rx_reset) {
      c.extend_conn += len;  // nobody will read these: give the connection credit back
      return 0;
    }
    if (len > 0) {
      s->rx.emplace_back(data, data + len);
      s->rx_buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    c.touched.push_back(id);
    return 0;
  }
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                   void* ud, void*) {
    Conn& c = C(ud);
    Stream* s = S(c, id);
    if (s == nullptr) return 0;
    ++c.stream_acks;
    s->tx_acked = std::max(s->tx_acked, offset + len);
    // Frees whole chunks from the front. With chunks of 100 and 50 bytes and everything below 120
    // acknowledged, the first goes and tx_base becomes 100; the second stays, since its last 30
    // bytes may need sending again.
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked &&
           s->tx_base + s->tx.front().size() <= s->tx_sent) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
    }
    c.touched.push_back(id);
    return 0;
  }
  // Lists a stream the peer opened; ServiceAccepts pairs it with a waiter later. One-way streams
  // are passed over, and FillParams grants the peer none.
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    Conn& c = C(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_unique<Stream>();
    s->id = id;
    c.streams.emplace(id, std::move(s));
    c.accept_queue.push_back(id);
    return 0;
  }
  static int StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ++c.extend_streams;
    Stream* s = S(c, id);
    if (s == nullptr) return 0;
    s->quic_closed = true;
    bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    // A half that had not ended by itself is marked as stopped or reset by the peer, so that a
    // waiting read or write fails in ServiceStream instead of waiting for ever. If the close
    // carried no application code, the error gets 0.
    if (!s->tx_reset && !s->fin_sent && !s->tx_stopped) {
      s->tx_stopped = true;
      s->tx_stop_code = coded ? code : 0;
    }
    if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) {
      s->rx_reset = true;
      s->rx_reset_code = coded ? code : 0;
    }
    c.touched.push_back(id);
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    Stream* s = S(c, id);
    if (s == nullptr) return 0;
    // A reset overtakes data: unread bytes are thrown away and the reader gets the error instead.
    // Nobody will consume them now, so their connection credit goes back here.
    s->rx_reset = true;
    s->rx_reset_code = code;
    c.extend_conn += s->rx_buffered;
    s->rx.clear();
    s->rx_front = 0;
    s->rx_buffered = 0;
    c.touched.push_back(id);
    return 0;
  }
  // Nothing has to be queued again. A stream blocked on credit stayed in send_queue, and the
  // AfterEvent that follows schedules a new write pass which tries it.
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    C(ud).touched.push_back(id);
    return 0;
  }
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
  }
  // Supplies another id the peer may address us by. It is registered at once, so that packets
  // using it are routed here, and its reset token is derived from the id and reset_secret_, so no
  // token has to be stored.
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn& c = C(ud);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret_.data(),
                                                     c.core->reset_secret_.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.core->RegisterCid(c, *cid);
    return 0;
  }
  // The library has retired an id. Both the routing entry and the connection's own list lose it; a
  // leftover in the list could later remove an entry no longer ours.
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn& c = C(ud);
    c.core->UnregisterCid(*cid);
    std::string key = CidKey(*cid);
    std::erase(c.cids, key);
    return 0;
  }
  // Leads the crypto helper from a TLS session to its connection. Conn::quic is read at call time,
  // so NewConn can fill in the reference before the library object exists.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->quic;
  }
};

EndpointCore::EndpointCore(CoreConfig config, std::unique_ptr<TlsIdentity> identity,
                           std::vector<SocketSlot> sockets, Transmit transmit)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      sockets_(std::move(sockets)),
      transmit_(std::move(transmit)),
      tx_batch_(kMaxBatchPackets * kMaxPacket) {
  // Both secrets are drawn afresh for this endpoint, so Retry and reset tokens mean nothing to
  // another endpoint object or after a restart.
  randombytes_buf(token_secret_.data(), token_secret_.size());
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  // Packet protection and TLS go to ngtcp2's crypto helper; stream, id and completion events go to
  // Callbacks. Each connection is created with the address of this one table.
  auto& cb = callbacks_;
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = Callbacks::HandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = Callbacks::RecvStreamData;
  cb.acked_stream_data_offset = Callbacks::AckedStreamDataOffset;
  cb.stream_open = Callbacks::StreamOpen;
  cb.stream_close = Callbacks::StreamClose;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = Callbacks::Rand;
  cb.get_new_connection_id = Callbacks::GetNewConnectionId;
  cb.remove_connection_id = Callbacks::RemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = Callbacks::StreamReset;
  cb.extend_max_stream_data = Callbacks::ExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

EndpointCore::~EndpointCore() {
  // sodium_memzero is used because a plain memset just before the memory goes away may be
  // optimised out.
  sodium_memzero(token_secret_.data(), token_secret_.size());
  sodium_memzero(reset_secret_.data(), reset_secret_.size());
}

EndpointCore::Conn* EndpointCore::FindConn(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

EndpointCore::Stream* EndpointCore::FindStream(Conn& c, int64_t stream_id) {
  auto it = c.streams.find(stream_id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

// Enters the id in both directions: cids_ routes packets to the connection, and the connection's
// list lets FreeQuicState take the route out again.
void EndpointCore::RegisterCid(Conn& c, const ngtcp2_cid& cid) {
  std::string key = CidKey(cid);
  cids_[key] = c.id;
  c.cids.push_back(std::move(key));
}

// Removes the route alone; the caller has to keep Conn::cids in step, as RemoveConnectionId does.
void EndpointCore::UnregisterCid(const ngtcp2_cid& cid) { cids_.erase(CidKey(cid)); }

// ---------------------------------------------------------------------------
// Datagrams in.

void EndpointCore::OnDatagram(size_t socket, const sockaddr* from, socklen_t from_len,
                              const uint8_t* data, size_t len) {
  // The library asserts on an empty datagram, which anyone can send.
  if (shut_down_ || socket >= sockets_.size() || len == 0) return;
  // Reads version and ids from the unencrypted part of the header, so no keys are needed to route
  // a packet.
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;  // only answer full-sized Initials
    uint8_t buf[kMaxPacket];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    randombytes_buf(&unused, 1);
    // The client's ids go back swapped, its source id as our destination, which is how it
    // recognises the answer as meant for it.
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    SendStateless(socket, from, from_len, buf, n);
    return;
  }
  if (rv != 0) return;
  // Live connections are looked up before waiting attempts. A datagram that matches neither is
  // judged by HandleUnknown as a possible new client.
  std::string key = CidKey(vc.dcid, vc.dcidlen);
  if (auto it = cids_.find(key); it != cids_.end()) {
    if (Conn* c = FindConn(it->second)) ReadPacket(*c, from, from_len, data, len);
    return;
  }
  if (auto it = incoming_by_dcid_.find(key); it != incoming_by_dcid_.end()) {
    auto& in = *incoming_[it->second];
    // Further packets of a waiting client are kept for replay up to the limit. Beyond it they are
    // dropped, as if lost on the way, and the client's own retransmission makes up for them.
    if (in.datagrams.size() < Limits::kIncomingDatagrams)
      in.datagrams.emplace_back(data, data + len);
    return;
  }
  HandleUnknown(socket, from, from_len, data, len, vc);
}

// Sends one packet for which no connection exists. A zero or negative length means the packet
// could not be built, and then nothing goes out.
void EndpointCore::SendStateless(size_t socket, const sockaddr* to, socklen_t to_len,
                                 const uint8_t* data, ngtcp2_ssize n) {
  if (n > 0) transmit_(socket, to, to_len, data, static_cast<size_t>(n), 0);
}

// Answers an Initial with a CONNECTION_CLOSE and keeps nothing. Initial keys derive from the
// destination id the client chose, so the ids from its packet are enough to protect the reply.
// They are passed swapped, as seen from our side.
void EndpointCore::RefuseInitial(size_t socket, const sockaddr* to, socklen_t to_len,
                                 uint32_t version, const ngtcp2_cid& client_scid,
                                 const ngtcp2_cid& client_dcid, uint64_t code) {
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, version, &client_scid,
                                                        &client_dcid, code, nullptr, 0);
  SendStateless(socket, to, to_len, buf, n);
}

// Decides what becomes of a datagram that belongs to nothing known: drop it, answer with a Retry,
// refuse it, or queue it as a new attempt. State is kept in the last case alone.
void EndpointCore::HandleUnknown(size_t socket, const sockaddr* from, socklen_t from_len,
                                 const uint8_t* data, size_t len, const ngtcp2_version_cid&) {
  ngtcp2_pkt_hd hd;
  // Only a well-formed Initial can start a connection. Late packets of forgotten connections end
  // here without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  ngtcp2_cid odcid = hd.dcid;
  bool retried = false;
  if (config_.require_retry) {
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // Make the client prove it receives at this address before anything
      // is kept for it.
      ngtcp2_cid retry_scid = RandomCid();
      uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
      // The token carries the original destination id and the time, and is bound to the client's
      // address, the version and the new id. All that is needed later comes back with the client,
      // so nothing is remembered here.
      ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
          token, token_secret_.data(), token_secret_.size(), hd.version, from, from_len,
          &retry_scid, &hd.dcid, Now());
      if (token_len < 0) return;
      uint8_t buf[kMaxPacket];
      ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid,
                                                 &hd.dcid, token, static_cast<size_t>(token_len));
      SendStateless(socket, from, from_len, buf, n);
      return;
    }
    // Checks the token and recovers the first destination id. If a client dialled id A and the
    // Retry named B, its second Initial is addressed to B and odcid comes out as A, which
    // StartServer must report.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, from, from_len, &hd.dcid,
                                         kRetryTokenLifetime, Now()) != 0) {
      RefuseInitial(socket, from, from_len, hd.version, hd.scid, hd.dcid, NGTCP2_INVALID_TOKEN);
      return;
    }
    retried = true;
  }
  // The limit counts attempts not yet handed out; those the application already holds as Incoming
  // do not use up the queue.
  if (untaken_.size() >= config_.incoming_queue_limit || closing_) {
    RefuseInitial(socket, from, from_len, hd.version, hd.scid, hd.dcid, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  auto in = std::make_unique<PendingIncoming>();
  in->id = NewId();
  in->socket = socket;
  std::memcpy(&in->remote_sa, from, from_len);
  in->remote_len = from_len;
  in->version = hd.version;
  in->dcid = hd.dcid;
  in->scid = hd.scid;
  in->odcid = odcid;
  in->retried = retried;
  in->token.assign(hd.token.base, hd.token.base + hd.token.len);
  in->datagrams.emplace_back(data, data + len);
  uint64_t id = in->id;
  // Keyed by the id the client addresses now, so its repeated Initials join this attempt instead
  // of starting a second one.
  incoming_by_dcid_[CidKey(hd.dcid)] = id;
  incoming_.emplace(id, std::move(in));
  untaken_.push_back(id);
  NextIncoming({});  // hand it to a waiter, if one waits
}

// ---------------------------------------------------------------------------
// Incoming connections.

void EndpointCore::NextIncoming(Waiter<Completion<std::optional<Incoming>>> waiter) {
  // An empty waiter just runs the loop again, as when an attempt arrives or a shutdown begins. The
  // loop pairs the oldest waiter with the oldest attempt until one side runs out.
  if (waiter.op) incoming_waiters_.push_back(std::move(waiter));
  while (!incoming_waiters_.empty()) {
    auto& w = incoming_waiters_.front();
    if (w.op->cancelled()) {
      incoming_waiters_.pop_front();
      continue;
    }
    // Closing is no error for this operation: the waiter receives an empty optional, which tells
    // an accept loop to end.
    if (shut_down_ || closing_) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done)]() mutable { done(std::optional<Incoming>()); });
      incoming_waiters_.pop_front();
      continue;
    }
    if (untaken_.empty()) return;
    auto endpoint = shared_.lock();
    // Claimed before the attempt leaves the queue. If the waiter is cancelled at the last moment,
    // the attempt stays at the front for the next one; once claimed, the completion has to be run.
    if (!endpoint || !w.op->TryClaim()) {
      incoming_waiters_.pop_front();
      continue;
    }
    uint64_t id = untaken_.front();
    untaken_.pop_front();
    PendingIncoming& in = *incoming_[id];
    in.taken = true;
    auto handle = std::make_shared<IncomingShared>();
    handle->endpoint = std::move(endpoint);
    handle->id = id;
    handle->remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&in.remote_sa));
    Ready([done = std::move(w.done), handle = std::move(handle)]() mutable {
      done(std::optional<Incoming>(IncomingShared::MakeIncoming(std::move(handle))));
    });
    incoming_waiters_.pop_front();
  }
}

// Refuses an attempt and forgets it in all three tables. An id no longer present was already
// accepted or refused, so a late call does nothing.
void EndpointCore::RefuseIncoming(uint64_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  PendingIncoming& in = *it->second;
  RefuseInitial(in.socket, reinterpret_cast<const sockaddr*>(&in.remote_sa), in.remote_len,
                in.version, in.scid, in.dcid, NGTCP2_CONNECTION_REFUSED);
  incoming_by_dcid_.erase(CidKey(in.dcid));
  std::erase(untaken_, id);
  incoming_.erase(it);
}

// Makes the bookkeeping record without library or TLS state. The Conn sits on the heap, so the
// pointers to it held by the TLS reference and the library stay valid when conns_ grows.
EndpointCore::Conn* EndpointCore::NewConn(uint64_t id, bool server, size_t socket,
                                          const sockaddr* remote, socklen_t remote_len) {
  auto c = std::make_unique<Conn>();
  c->core = this;
  c->id = id;
  c->server = server;
  c->socket = socket;
  std::memcpy(&c->remote_sa, remote, remote_len);
  c->remote_len = remote_len;
  c->tls_ref.conn_ref.get_conn = Callbacks::GetConn;
  c->tls_ref.conn_ref.user_data = c.get();
  c->tls_ref.peer = &c->peer;
  c->peer.server = server;
  Conn* raw = c.get();
  conns_[id] = std::move(c);
  return raw;
}

namespace {

void FillSettings(ngtcp2_settings& settings, const std::vector<uint8_t>* token) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // The application above bounds handshakes with its own limit.
  settings.handshake_timeout = UINT64_MAX;
  // The library may enlarge the flow-control windows from the starting values in FillParams up to
  // these two caps. Path MTU probing is switched off, so packets stay within kMaxPacket.
  settings.max_window = Limits::kMaxConnectionWindow;
  settings.max_stream_window = Limits::kMaxStreamWindow;
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.no_pmtud = 1;
  if (token && !token->empty()) {
    // The settings point at the caller's token bytes and do not own them, so the vector has to
    // live until the library call that takes the settings has returned.
    settings.token.base = const_cast<uint8_t*>(token->data());
    settings.token.len = token->size();
  }
}

void FillParams(ngtcp2_transport_params& params, const TransportConfig& transport) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = Limits::kStreamWindow;
  params.initial_max_stream_data_bidi_remote = Limits::kStreamWindow;
  // Nothing here reads or opens one-way streams, so the peer is granted neither data nor stream
  // count for them.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = Limits::kConnectionWindow;
  params.initial_max_streams_bidi = Limits::kMaxStreams;
  params.initial_max_streams_uni = 0;
  // The library wants nanoseconds: 30,000 ms becomes 30,000,000,000. A count above roughly 1.8 x
  // 10^13 ms would wrap round in 64 bits and turn a huge timeout into a short one, hence the
  // division test below.
  uint64_t ms = transport.max_idle_timeout_ms();
  // Beyond what nanoseconds hold the timeout is as good as none.
  params.max_idle_timeout = ms <= UINT64_MAX / NGTCP2_MILLISECONDS ? ms * NGTCP2_MILLISECONDS : 0;
  params.disable_active_migration = 1;
}

// The path borrows both addresses. The slot and the remote address must outlive the library call
// it is passed to; the const casts just satisfy a type without const members.
ngtcp2_path MakePath(const SocketSlot& slot, const sockaddr* remote, socklen_t remote_len) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&slot.local_sa));
  path.local.addrlen = slot.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(remote));
  path.remote.addrlen = remote_len;
  return path;
}

}  // namespace

// Creates the library connection and TLS session of an accepted attempt. On failure it returns
// false with the error recorded in the connection, where a handshake wait finds it, now or later.
bool EndpointCore::StartServer(Conn& c, PendingIncoming& in) {
  ngtcp2_settings settings;
  FillSettings(settings, &in.token);
  ngtcp2_transport_params params;
  FillParams(params, config_.transport);
  // The client compares these ids with the ones it used and drops the connection on a mismatch.
  // After a Retry it expects both: the id it dialled first and the one the Retry gave it.
  params.original_dcid = in.odcid;
  if (in.retried) {
    params.retry_scid = in.dcid;
    params.retry_scid_present = 1;
  }
  ngtcp2_cid scid = RandomCid();
  if (ngtcp2_crypto_generate_stateless_reset_token(
          params.stateless_reset_token, reset_secret_.data(), reset_secret_.size(), &scid) == 0) {
    params.stateless_reset_token_present = 1;
  }
  ngtcp2_path path =
      MakePath(sockets_[c.socket], reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
  int rv = ngtcp2_conn_server_new(&c.quic, &in.scid, &scid, &path, in.version, &callbacks_,
                                  &settings, &params, nullptr, &c);
  if (rv != 0) {
    // No library object was made, so the pointer is cleared before EndConn and its helpers, which
    // test it, run.
    c.quic = nullptr;
    EndConn(c, Error(ErrorKind::kInternal,
                     std::string("cannot start the handshake: ") + ngtcp2_strerror(rv)));
    return false;
  }
  c.peer.alpns = &config_.alpns;
  auto tls = NewTlsSession(*identity_, true, config_.alpns, &c.tls_ref);
  if (!tls) {
    EndConn(c, tls.error());
    FreeQuicState(c);
    return false;
  }
  c.tls = *tls;
  ngtcp2_conn_set_tls_native_handle(c.quic, c.tls);
  // An interval of zero skips the call, which leaves the library's keep-alive off.
  if (config_.transport.keep_alive_interval().count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c.quic, config_.transport.keep_alive_interval().count());
  }
  // Both ids must lead here. The client goes on addressing in.dcid until our first reply tells it
  // the new scid.
  RegisterCid(c, scid);
  RegisterCid(c, in.dcid);
  return true;
}

void EndpointCore::AcceptIncoming(uint64_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) {
    // The endpoint closed meanwhile: record the failure for the handshake.
    Conn* c = NewConn(id, true, 0, reinterpret_cast<const sockaddr*>(&sockets_[0].local_sa),
                      sockets_[0].local_len);
    c->connecting_alive = true;
    // A record with an error and no library state: WaitHandshake reports the error at once, and
    // MaybeErase removes the record when the Connecting is dropped and no wait is left.
    c->state = Conn::kGone;
    c->error = EndpointClosedError();
    return;
  }
  // The attempt leaves its tables first. The connection takes over its id, and later datagrams
  // find it through the ids StartServer registers.
  std::unique_ptr<PendingIncoming> in = std::move(it->second);
  incoming_.erase(it);
  incoming_by_dcid_.erase(CidKey(in->dcid));
  std::erase(untaken_, id);
  Conn* c = NewConn(id, true, in->socket, reinterpret_cast<const sockaddr*>(&in->remote_sa),
                    in->remote_len);
  c->connecting_alive = true;
  if (!StartServer(*c, *in)) return;
  for (auto& d : in->datagrams) {
    // Replaying one datagram can end the connection, so this is tested before each. The pointer
    // itself stays valid, because connecting_alive keeps MaybeErase from deleting the record.
    if (c->quic == nullptr || c->state >= Conn::kClosing) break;
    ReadPacket(*c, reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len, d.data(), d.size());
  }
}

// Ends because AcceptIncoming takes the id out of untaken_ on each pass. Attempts already handed
// out by NextIncoming are left alone.
void EndpointCore::AcceptAllIncoming() {
  while (!untaken_.empty()) AcceptIncoming(untaken_.front());
}

void EndpointCore::WaitHandshake(uint64_t conn_id, Waiter<Completion<Connection>> waiter) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) {
    if (waiter.op->TryClaim()) {
      Ready([done = std::move(waiter.done)]() mutable {
        done(std::unexpected(EndpointClosedError()));
      });
    }
    return;
  }
  // Stored first, then delivered: the handshake may have finished or failed before anyone waited
  // for it, and in that case the completion is queued right now.
  c->handshake_waiter = std::move(waiter);
  DeliverHandshake(*c);
}

void EndpointCore::AbandonConnecting(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) return;
  c->connecting_alive = false;
  // A wait still in progress outlives the Connecting object and receives the result, so the
  // handshake goes on. Without one nobody can take the connection, and it is closed.
  bool waited = c->handshake_waiter && !c->handshake_waiter->op->cancelled();
  if (!waited) {
    c->handshake_waiter.reset();
    if (c->pending_handle) {
      c->pending_handle.reset();  // its release closes the connection
    } else if (c->state == Conn::kHandshaking) {
      CloseConnection(conn_id, 0, {});
    }
  }
  MaybeErase(conn_id);
}

// Starts a client connection under an id the caller has chosen. Failures before NewConn leave no
// record; later ones go through EndConn, which passes the error to the stored waiter.
void EndpointCore::Connect(uint64_t conn_id, const EndpointAddr& addr, std::string alpn,
                           Waiter<Completion<Connection>> waiter) {
  auto fail = [&](Error e) {
    if (waiter.op->TryClaim()) {
      Ready([done = std::move(waiter.done), e = std::move(e)]() mutable {
        done(std::unexpected(std::move(e)));
      });
    }
  };
  if (shut_down_ || closing_) return fail(EndpointClosedError());
  if (alpn.empty())
    return fail(Error(ErrorKind::kInvalidArgument, "an ALPN is required to connect"));
  std::optional<size_t> socket;
  SocketAddress target;
  // Takes the first address, in the caller's order, whose family a bound socket has. Given an IPv6
  // and then an IPv4 address and an IPv4 socket alone, the second is dialled. Just one address is
  // tried; there is no move to the next if it stays silent.
  for (const auto& a : addr.direct_addresses) {
    for (size_t i = 0; i < sockets_.size() && !socket; ++i) {
      if (sockets_[i].local.family() == a.family() && !a.is_unspecified()) {
        socket = i;
        target = a;
      }
    }
    if (socket) break;
  }
  if (!socket) {
    return fail(Error(ErrorKind::kInvalidArgument, "no address of endpoint " + addr.id.ToHex() +
                                                       " is reachable from this endpoint's sockets"));
  }
  sockaddr_storage remote;
  socklen_t remote_len;
  ToSockaddr(target, remote, remote_len);
  Conn* c = NewConn(conn_id, false, *socket, reinterpret_cast<const sockaddr*>(&remote), remote_len);
  c->client_alpns = {std::move(alpn)};
  c->peer.alpns = &c->client_alpns;
  c->peer.expected = addr.id;
  c->handshake_waiter = std::move(waiter);

  ngtcp2_settings settings;
  FillSettings(settings, nullptr);
  ngtcp2_transport_params params;
  FillParams(params, config_.transport);
  // The server's id is not known yet, so the first packets go to a random one until it answers
  // with its own. Our scid is the id replies will carry, and it is registered below.
  ngtcp2_cid dcid = RandomCid(), scid = RandomCid();
  ngtcp2_path path =
      MakePath(sockets_[c->socket], reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len);
  int rv = ngtcp2_conn_client_new(&c->quic, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks_,
                                  &settings, &params, nullptr, c);
  if (rv != 0) {
    c->quic = nullptr;
    // The waiter gets the error here. With no handle and no Connecting object, MaybeErase then
    // deletes the record, so c must not be used after it.
    EndConn(*c, Error(ErrorKind::kInternal,
                      std::string("cannot start the handshake: ") + ngtcp2_strerror(rv)));
    MaybeErase(conn_id);
    return;
  }
  auto tls = NewTlsSession(*identity_, false, c->client_alpns, &c->tls_ref);
  if (!tls) {
    EndConn(*c, tls.error());
    FreeQuicState(*c);
    MaybeErase(conn_id);
    return;
  }
  c->tls = *tls;
  ngtcp2_conn_set_tls_native_handle(c->quic, c->tls);
  if (config_.transport.keep_alive_interval().count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->quic, config_.transport.keep_alive_interval().count());
  }
  RegisterCid(*c, scid);
  // Marks the connection dirty, so that the next Flush writes the first Initial.
  AfterEvent(*c);
}

// ---------------------------------------------------------------------------
// Connection events.

void EndpointCore::ReadPacket(Conn& c, const sockaddr* from, socklen_t from_len,
                              const uint8_t* data, size_t len) {
  if (c.state == Conn::kClosing) {
    // Answer the peer's packets with our close, less often as they keep coming.
    ++c.packets_while_closing;
    // True for powers of two: 4 & 3 is 0, but 5 & 4 is 4. The close is repeated for the 1st, 2nd,
    // 4th, 8th packet and so on, so two closing sides cannot keep each other busy.
    if ((c.packets_while_closing & (c.packets_while_closing - 1)) == 0 && !c.close_packet.empty()) {
      transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
                c.close_packet.data(), c.close_packet.size(), 0);
    }
    return;
  }
  if (c.quic == nullptr || c.state >= Conn::kClosing) return;
  ngtcp2_path path = MakePath(sockets_[c.socket], from, from_len);
  int rv = ngtcp2_conn_read_pkt(c.quic, &path, nullptr, data, len, Now());
  if (rv != 0) {
    // The connection may be gone when this returns, so nothing touches c afterwards.
    HandleLibError(c, rv);
    return;
  }
  AfterEvent(c);
}

// Acts on what the callbacks recorded. It runs after the library call has returned, because the
// library must not be entered again from its own callbacks. Credit comes first, then a finished
// handshake, the changed streams and the accept and open waiters; marking the connection dirty
// lets Flush send whatever resulted.
void EndpointCore::AfterEvent(Conn& c) {
  if (c.quic == nullptr) return;
  // A lingering connection grants no more credit: the frames would keep it
  // waiting for their acknowledgement while the peer goes on sending.
  if (c.extend_streams > 0 && !c.lingering) {
    ngtcp2_conn_extend_max_streams_bidi(c.quic, c.extend_streams);
    c.extend_streams = 0;
  }
  if (c.extend_conn > 0 && !c.lingering) {
    ngtcp2_conn_extend_max_offset(c.quic, c.extend_conn);
    c.extend_conn = 0;
  }
  if (c.handshake_completed && c.state == Conn::kHandshaking) OnHandshakeDone(c);
  if (c.quic == nullptr) return;
  std::vector<int64_t> touched;
  // Taken out as one batch and made unique, so that ten chunks arriving for a stream serve its
  // reader once.
  touched.swap(c.touched);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (int64_t id : touched) {
    if (Stream* s = FindStream(c, id)) {
      ServiceStream(c, *s);
      MaybeFreeStream(c, id);
    }
  }
  ServiceAccepts(c);
  ServiceOpens(c);
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(c.id);
  }
}

void EndpointCore::OnHandshakeDone(Conn& c) {
  if (!c.peer.verified) {
    // The certificate check never ran (no certificate reached it).
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 42 /* bad_certificate */,
                                                                nullptr, 0);
    StartClosing(c, cc, Error(ErrorKind::kHandshake, "the peer presented no certificate"));
    return;
  }
  c.state = Conn::kEstablished;
  c.alpn = SelectedAlpn(c.tls);
  if (auto endpoint = shared_.lock()) {
    auto handle = std::make_shared<ConnectionShared>();
    handle->endpoint = std::move(endpoint);
    handle->conn_id = c.id;
    handle->remote_id = *c.peer.verified;
    handle->remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&c.remote_sa));
    handle->alpn = c.alpn;
    // The record holds a weak reference. The strong one sits in pending_handle until a completion
    // takes it, so a connection nobody picks up is closed by the handle's release.
    c.handle = handle;
    c.handle_alive = true;
    c.pending_handle = std::move(handle);
  }
  DeliverHandshake(c);
}

// Brings a handshake's waiter and its result together. It is called whenever either may have
// appeared and does nothing until both are there. An error wins over a finished connection.
void EndpointCore::DeliverHandshake(Conn& c) {
  if (!c.handshake_waiter) return;
  if (c.handshake_waiter->op->cancelled()) {
    c.handshake_waiter.reset();
    if (!c.connecting_alive) {
      c.pending_handle.reset();  // nobody will take it: its release closes the connection
      if (c.state == Conn::kHandshaking) CloseConnection(c.id, 0, {});
    }
    return;
  }
  if (c.error) {
    if (c.handshake_waiter->op->TryClaim()) {
      Ready([done = std::move(c.handshake_waiter->done), e = *c.error]() mutable {
        done(std::unexpected(e));
      });
    }
    c.handshake_waiter.reset();
    return;
  }
  if (!c.pending_handle) return;
  if (c.handshake_waiter->op->TryClaim()) {
    Ready([done = std::move(c.handshake_waiter->done), h = std::move(c.pending_handle)]() mutable {
      done(ConnectionShared::MakeConnection(std::move(h)));
    });
  }
  // Empty if the completion took the handle. If the claim failed because of a cancellation, this
  // releases it and so closes the connection.
  c.pending_handle.reset();
  c.handshake_waiter.reset();
}

// Decides by the library's error code how a connection ends: silently after the peer's close, at
// once without a packet, or with a close of our own that names the cause.
void EndpointCore::HandleLibError(Conn& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(c.quic, &cc);
      Error e = RemoteCloseError(cc);
      c.state = Conn::kDraining;
      // The peer has closed, so nothing more is sent. The ids stay registered for three PTOs so
      // that its late packets are absorbed here and not taken for something new.
      c.close_deadline = Now() + 3 * ngtcp2_conn_get_pto(c.quic);
      EndConn(c, std::move(e));
      return;
    }
    case NGTCP2_ERR_CLOSING: return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      EndConn(c, rv == NGTCP2_ERR_IDLE_CLOSE ? Error(ErrorKind::kTimedOut, "connection timed out")
                                             : Error(ErrorKind::kInternal, "connection dropped"));
      FreeQuicState(c);
      MaybeErase(c.id);
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      uint8_t alert = ngtcp2_conn_get_tls_alert(c.quic);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      // The text left by the certificate check is preferred, since it says more than the alert
      // number the library knows.
      std::string why = !c.peer.failure.empty()
                            ? c.peer.failure
                            : "TLS handshake failed: alert " + std::to_string(alert);
      StartClosing(c, cc, Error(ErrorKind::kHandshake, why));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      StartClosing(c, cc,
                   Error(ErrorKind::kInternal, std::string("QUIC error: ") + ngtcp2_strerror(rv)));
      return;
    }
  }
}

void EndpointCore::StartClosing(Conn& c, const ngtcp2_connection_close_error& cc, Error error) {
  // There is no close left to send, so this merely records the error and fails whatever still
  // waits.
  if (c.quic == nullptr || c.state >= Conn::kClosing) {
    EndConn(c, std::move(error));
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::vector<uint8_t> buf(kMaxPacket);
  // Written before EndConn so that the packet comes from the connection as it stands. It is kept,
  // because the library is not asked to write again once the state is kClosing.
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.quic, &ps.path, nullptr, buf.data(),
                                                      buf.size(), &cc, Now());
  EndConn(c, std::move(error));
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    c.close_packet = std::move(buf);
    transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
              c.close_packet.data(), c.close_packet.size(), 0);
    c.state = Conn::kClosing;
    c.close_pto = ngtcp2_conn_get_pto(c.quic);
    // With a PTO of 100 ms the close goes out now, again after about 100 and 200 ms, and the state
    // is freed at 300 ms.
    c.close_deadline = Now() + 3 * c.close_pto;
    c.close_copies_left = 2;
    c.close_resend_at = Now() + c.close_pto;
  } else {
    FreeQuicState(c);
    MaybeErase(c.id);
  }
}

void EndpointCore::SendCloseCopy(Conn& c) {
  // Counted down even if there is no packet to send, so that the loop in Shutdown ends.
  --c.close_copies_left;
  if (!c.close_packet.empty()) {
    transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
              c.close_packet.data(), c.close_packet.size(), 0);
  }
}

// Ends the connection for the application: records the error, tells the handle under its lock, and
// fails the waiting handshake, accepts, opens and stream operations. It frees nothing, so the
// library can go on sending while the connection lingers.
void EndpointCore::EndConn(Conn& c, Error error) {
  if (!c.error) c.error = std::move(error);
  const Error& e = *c.error;
  if (auto h = c.handle.lock()) {
    std::lock_guard lock(h->mu);
    if (!h->close_error) h->close_error = e;
  }
  DeliverHandshake(c);
  auto fail_all = [&](auto& waiters) {
    for (auto& w : waiters) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), e]() mutable { done(std::unexpected(e)); });
    }
    waiters.clear();
  };
  fail_all(c.accept_waiters);
  fail_all(c.open_waiters);
  // Bytes that arrived earlier can still be read, since ServiceStream looks at the buffers before
  // the error. It removes no stream, so iterating over the map here is sound.
  for (auto& [id, s] : c.streams) ServiceStream(c, *s);
}

// Ends the library's part: routes, connection, TLS session and send buffers. Streams and their
// unread bytes stay until the application releases them.
void EndpointCore::FreeQuicState(Conn& c) {
  for (const auto& key : c.cids) cids_.erase(key);
  c.cids.clear();
  // Send buffers may be released only after the library lets go of them.
  if (c.quic) ngtcp2_conn_del(c.quic);
  c.quic = nullptr;
  if (c.tls) gnutls_deinit(c.tls);
  c.tls = nullptr;
  c.state = Conn::kGone;
  c.accept_queue.clear();
  c.send_queue.clear();
  for (auto& [id, s] : c.streams) {
    s->quic_closed = true;
    s->tx.clear();
  }
  // The ids are collected first because MaybeFreeStream erases from the map being walked.
  std::vector<int64_t> ids;
  for (auto& [id, s] : c.streams) ids.push_back(id);
  for (int64_t id : ids) MaybeFreeStream(c, id);
}

// Deletes the record once neither the library, an application object nor a waiter refers to it.
// Callers that go on afterwards must look the connection up again by id.
void EndpointCore::MaybeErase(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr || c->quic != nullptr || c->handle_alive || c->connecting_alive ||
      c->pending_handle || c->handshake_waiter) {
    return;
  }
  conns_.erase(conn_id);
}

// Tells whether the peer may still lack something the streams took. With 100 bytes written and 80
// acknowledged the answer is yes. Reset, stopped and closed streams are passed over, since they
// would never settle.
bool EndpointCore::HasDataInFlight(Conn& c) {
  for (auto& [id, s] : c.streams) {
    if (s->tx_reset || s->tx_stopped || s->quic_closed) continue;
    if (s->tx_acked < s->tx_written || (s->fin_requested && !s->fin_sent)) return true;
  }
  // A FIN sent without data, or a retransmission, is acknowledged only as
  // part of its packet.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(c.quic, &stat);
  return stat.bytes_in_flight > 0;
}

// Sends a lingering connection's close if its time has come, otherwise leaves it for a later call.
// Passing UINT64_MAX as the time puts every deadline in the past and closes at once.
void EndpointCore::MaybeEndLinger(Conn& c, ngtcp2_tstamp now) {
  if (!c.lingering || c.quic == nullptr || c.state >= Conn::kClosing) return;
  // Any acknowledgement since the last look counts as progress and moves the stall deadline on,
  // though not past linger_until.
  if (c.stream_acks != c.linger_acks && now < c.linger_deadline) {
    c.linger_acks = c.stream_acks;
    c.linger_deadline = std::min(c.linger_until, now + Limits::kCloseStall);
  }
  if (now < c.linger_deadline) {
    // The hold is fixed the first time nothing is in flight and is not moved again. Before that,
    // unacknowledged data means waiting on.
    if (c.linger_hold_until == UINT64_MAX) {
      if (HasDataInFlight(c)) return;
      c.linger_hold_until =
          now + std::max<ngtcp2_duration>(ngtcp2_conn_get_pto(c.quic), Limits::kCloseHold);
    }
    if (now < c.linger_hold_until) return;
  }
  c.lingering = false;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, c.linger_code, reinterpret_cast<const uint8_t*>(c.linger_reason.data()),
      c.linger_reason.size());
  StartClosing(c, cc, LocallyClosed());
}

void EndpointCore::CloseConnection(uint64_t conn_id, uint64_t code, std::string reason) {
  Conn* c = FindConn(conn_id);
  // An ended connection is left as it is, so a second close cannot replace the first code and
  // reason.
  if (c == nullptr || c->error) return;
  Close(*c, code, std::move(reason), LocallyClosed());
}

void EndpointCore::Close(Conn& conn, uint64_t code, std::string reason, Error error) {
  Conn* c = &conn;
  // Cut to 1,024 bytes so that the close, reason included, fits one packet of at most 1,452.
  if (reason.size() > 1024) reason.resize(1024);
  // What streams have taken (answers, their FINs) reaches the peer before
  // the close (see Conn::lingering): a close sent at once would drop
  // whatever the congestion window or a loss still holds back.
  WriteConn(*c);
  // A connection still in its handshake has given no stream to the application, so there is
  // nothing to see through and it gets its close at once.
  if (c->quic && c->state == Conn::kEstablished) {
    c->lingering = true;
    c->linger_code = code;
    c->linger_reason = std::move(reason);
    c->linger_until = Now() + Limits::kCloseLinger;
    c->linger_deadline = std::min(c->linger_until, Now() + Limits::kCloseStall);
    c->linger_acks = c->stream_acks;
    EndConn(*c, std::move(error));  // nothing waits on it any longer
    MaybeEndLinger(*c, Now());
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  StartClosing(*c, cc, std::move(error));
}

void EndpointCore::DropConnectionHandle(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) return;
  if (!c->handle.expired()) return;  // a newer handle lives on
  c->handle_alive = false;
  // Does nothing if the connection has already ended; then the MaybeErase below is what removes
  // the leftover record.
  CloseConnection(conn_id, 0, {});
  MaybeErase(conn_id);
}

// ---------------------------------------------------------------------------
// Streams.

BiStream EndpointCore::MakeStreams(Conn& c, Stream& s) {
  return ConnectionShared::MakeStreams(c.handle.lock(), s.id);
}

void EndpointCore::ServiceAccepts(Conn& c) {
  while (!c.accept_waiters.empty()) {
    auto& w = c.accept_waiters.front();
    if (w.op->cancelled()) {
      c.accept_waiters.pop_front();
      continue;
    }
    // An ended connection fails the waiter even if the peer's streams are still queued: those not
    // accepted by then are not handed out.
    if (c.error) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), e = *c.error]() mutable { done(std::unexpected(e)); });
      c.accept_waiters.pop_front();
      continue;
    }
    if (c.handle.expired()) return;
    // Find the stream before claiming the waiter: a claimed waiter must be
    // completed, and a queued stream may already be gone.
    Stream* s = nullptr;
    while (s == nullptr && !c.accept_queue.empty()) {
      s = FindStream(c, c.accept_queue.front());
      if (s == nullptr) c.accept_queue.pop_front();
    }
    if (s == nullptr) return;
    if (!w.op->TryClaim()) {
      c.accept_waiters.pop_front();
      continue;
    }
    c.accept_queue.pop_front();
    Ready([done = std::move(w.done), streams = MakeStreams(c, *s)]() mutable {
      done(std::move(streams));
    });
    c.accept_waiters.pop_front();
  }
}

// Opens a stream for each waiter as far as the peer's limit allows. Waiters beyond it stay queued;
// when the peer grants more, the packet saying so leads through AfterEvent back to here.
void EndpointCore::ServiceOpens(Conn& c) {
  while (!c.open_waiters.empty()) {
    auto& w = c.open_waiters.front();
    if (w.op->cancelled()) {
      c.open_waiters.pop_front();
      continue;
    }
    if (c.error) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), e = *c.error]() mutable { done(std::unexpected(e)); });
      c.open_waiters.pop_front();
      continue;
    }
    if (c.quic == nullptr || ngtcp2_conn_get_streams_bidi_left(c.quic) == 0 || c.handle.expired())
      return;
    // Claimed before the stream is opened, so that a cancelled waiter cannot leave behind an open
    // stream without an owner.
    if (!w.op->TryClaim()) {
      c.open_waiters.pop_front();
      continue;
    }
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(c.quic, &id, nullptr) != 0) {
      Ready([done = std::move(w.done)]() mutable {
        done(std::unexpected(Error(ErrorKind::kInternal, "cannot open a stream")));
      });
      c.open_waiters.pop_front();
      continue;
    }
    auto s = std::make_unique<Stream>();
    s->id = id;
    Stream& ref = *s;
    c.streams.emplace(id, std::move(s));
    Ready([done = std::move(w.done), streams = MakeStreams(c, ref)]() mutable {
      done(std::move(streams));
    });
    c.open_waiters.pop_front();
  }
}

void EndpointCore::AcceptBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) {
    if (waiter.op->TryClaim()) waiter.done(std::unexpected(EndpointClosedError()));
    return;
  }
  c->accept_waiters.push_back(std::move(waiter));
  ServiceAccepts(*c);
}

void EndpointCore::OpenBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) {
    if (waiter.op->TryClaim()) waiter.done(std::unexpected(EndpointClosedError()));
    return;
  }
  c->open_waiters.push_back(std::move(waiter));
  ServiceOpens(*c);
  if (c->quic && !c->dirty) {
    c->dirty = true;
    dirty_.push_back(c->id);
  }
}

// A cancelled waiter behind others would keep its completion, and whatever that captured, until
// the queue next moved. This drops such entries at once.
void EndpointCore::DropCancelledStreamWaits(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) return;
  for (auto* waiters : {&c->accept_waiters, &c->open_waiters}) {
    std::erase_if(*waiters, [](const auto& w) { return w.op->cancelled(); });
  }
}

// Two lists are involved, each with its own flag: the stream joins the connection's send_queue,
// and the connection joins dirty_ so that Flush visits it.
void EndpointCore::QueueSend(Conn& c, Stream& s) {
  if (!s.queued) {
    s.queued = true;
    c.send_queue.push_back(s.id);
  }
  if (!c.dirty && c.quic) {
    c.dirty = true;
    dirty_.push_back(c.id);
  }
}

// Completes the waiting read and write as far as the stream's state allows. The order of the tests
// decides the result: for a read, a reset or stop beats buffered bytes, bytes beat the FIN, and
// the FIN beats the connection's error, so data that arrived before a close can still be read to
// its end.
void EndpointCore::ServiceStream(Conn& c, Stream& s) {
  // A waiting read.
  if (s.reader) {
    ReadOp& r = *s.reader;
    std::optional<Result<size_t>> outcome;
    if (r.op->cancelled()) {
      s.reader.reset();
    } else if (s.rx_reset) {
      outcome = std::unexpected(Error(
          ErrorKind::kReset, "stream reset by peer: error code " + std::to_string(s.rx_reset_code),
          s.rx_reset_code));
    } else if (s.rx_stopped) {
      outcome = std::unexpected(Error(ErrorKind::kClosedStream, "stream already stopped"));
    } else if (s.rx_buffered > 0) {
      // Claimed before a byte is copied, which is what lets a successful cancel promise that
      // nothing was consumed.
      if (r.op->TryClaim()) {
        size_t n = 0;
        // Fills the buffer across chunks. Reading 120 bytes from chunks of 100 and 50 takes the
        // whole first one and 20 of the second, leaving rx_front at 20 and 30 bytes buffered.
        while (n < r.into.size() && !s.rx.empty()) {
          auto& chunk = s.rx.front();
          size_t take = std::min(r.into.size() - n, chunk.size() - s.rx_front);
          std::memcpy(r.into.data() + n, chunk.data() + s.rx_front, take);
          n += take;
          s.rx_front += take;
          if (s.rx_front == chunk.size()) {
            s.rx.pop_front();
            s.rx_front = 0;
          }
        }
        s.rx_buffered -= n;
        // Credit grows only as bytes are consumed, so a peer can never have
        // more in flight than the reader has room for.
        if (c.quic && c.state < Conn::kClosing && !c.lingering) {
          ngtcp2_conn_extend_max_stream_offset(c.quic, s.id, n);
          ngtcp2_conn_extend_max_offset(c.quic, n);
          if (!c.dirty) {
            c.dirty = true;
            dirty_.push_back(c.id);
          }
        }
        Ready([done = std::move(r.done), n]() mutable { done(n); });
      }
      s.reader.reset();
    } else if (s.rx_fin) {
      s.rx_end_read = true;
      // Zero bytes mean the end of the stream. Read answers an empty buffer by itself, so it never
      // gets this far.
      outcome = size_t{0};
    } else if (c.error) {
      outcome = std::unexpected(*c.error);
    }
    if (outcome && s.reader) {
      if (r.op->TryClaim())
        Ready([done = std::move(r.done), o = std::move(*outcome)]() mutable { done(std::move(o)); });
      s.reader.reset();
    }
  }
  // A waiting write.
  if (s.writer) {
    WriteOp& w = *s.writer;
    std::optional<Result<size_t>> outcome;
    if (w.op->cancelled()) {
      s.writer.reset();
    } else if (s.tx_reset || s.fin_requested) {
      outcome = std::unexpected(Error(ErrorKind::kClosedStream, "stream already finished or reset"));
    } else if (s.tx_stopped) {
      outcome = std::unexpected(Error(
          ErrorKind::kStopped,
          "stream stopped by peer: error code " + std::to_string(s.tx_stop_code), s.tx_stop_code));
    } else if (c.error) {
      outcome = std::unexpected(*c.error);
    } else if (w.bytes.empty()) {
      outcome = size_t{0};
    } else if (c.quic) {
      // Room is what the limit leaves after unacknowledged bytes. Were the limit 1,000 with 900
      // outstanding, a write of 300 would take 100 and complete with that count. With no room it
      // stays waiting, and an acknowledgement brings it back here.
      uint64_t buffered = s.tx_written - s.tx_acked;
      uint64_t room = Limits::kSendBuffer > buffered ? Limits::kSendBuffer - buffered : 0;
      // The buffer bounds what waits for the peer's credit and acknowledgement.
      size_t n = static_cast<size_t>(std::min<uint64_t>(w.bytes.size(), room));
      if (n > 0 && w.op->TryClaim()) {
        const uint8_t* p = w.bytes.data();
        size_t left = n;
        if (!s.tx.empty()) {
          auto& back = s.tx.back();
          size_t fits = std::min(left, back.capacity() - back.size());
          back.insert(back.end(), p, p + fits);  // within capacity: no reallocation
          p += fits;
          left -= fits;
        }
        if (left > 0) {
          std::vector<uint8_t> chunk;
          // At least 16 KiB is reserved so that small writes share a chunk: after one of 100 bytes
          // there is room for 16,284 more. A chunk can outgrow the upper bound here, before the
          // library has seen its address.
          chunk.reserve(std::clamp<size_t>(left, 16 * 1024, 256 * 1024));
          chunk.insert(chunk.end(), p, p + left);
          s.tx.push_back(std::move(chunk));
        }
        s.tx_written += n;
        QueueSend(c, s);
        Ready([done = std::move(w.done), n]() mutable { done(n); });
        s.writer.reset();
      } else if (n > 0) {
        // The claim failed, so the write was cancelled in the meantime and none of its bytes were
        // taken.
        s.writer.reset();
      }
    }
    if (outcome && s.writer) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), o = std::move(*outcome)]() mutable { done(std::move(o)); });
      s.writer.reset();
    }
  }
}

// Frees a stream once the library is finished with it, both application halves are dropped and no
// operation waits. Pointers to the stream are invalid afterwards, so callers look it up again.
void EndpointCore::MaybeFreeStream(Conn& c, int64_t stream_id) {
  Stream* s = FindStream(c, stream_id);
  if (s == nullptr) return;
  bool quic_done = s->quic_closed || c.quic == nullptr;
  if (s->send_released && s->recv_released && quic_done && !s->reader && !s->writer) {
    c.extend_conn += s->rx_buffered;  // returned to the peer in AfterEvent
    std::erase(c.send_queue, stream_id);
    c.streams.erase(stream_id);
  }
}

void EndpointCore::Write(uint64_t conn_id, int64_t stream_id, std::span<const uint8_t> bytes,
                         Waiter<Completion<size_t>> waiter) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) {
    if (waiter.op->TryClaim()) {
      Error e = c && c->error ? *c->error : EndpointClosedError();
      Ready([done = std::move(waiter.done), e]() mutable { done(std::unexpected(e)); });
    }
    return;
  }
  // A stream has a single slot for a write, and Read has one of its own. The caller must let one
  // finish or be cancelled before starting the next, or the earlier completion is lost.
  s->writer = WriteOp{std::move(waiter.op), bytes, std::move(waiter.done)};
  ServiceStream(*c, *s);
}

void EndpointCore::Read(uint64_t conn_id, int64_t stream_id, std::span<uint8_t> into,
                        Waiter<Completion<size_t>> waiter) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) {
    if (waiter.op->TryClaim()) {
      Error e = c && c->error ? *c->error : EndpointClosedError();
      Ready([done = std::move(waiter.done), e]() mutable { done(std::unexpected(e)); });
    }
    return;
  }
  if (into.empty()) {
    if (waiter.op->TryClaim())
      Ready([done = std::move(waiter.done)]() mutable { done(size_t{0}); });
    return;
  }
  s->reader = ReadOp{std::move(waiter.op), into, std::move(waiter.done)};
  ServiceStream(*c, *s);
}

// Asks for the FIN, which WriteConn attaches once all bytes taken earlier have been handed over. A
// write still waiting fails, because its bytes would come after the end. Repeated calls do
// nothing.
void EndpointCore::Finish(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr || s->fin_requested || s->tx_reset) return;
  s->fin_requested = true;
  if (c->quic) QueueSend(*c, *s);
  ServiceStream(*c, *s);
}

void EndpointCore::Reset(uint64_t conn_id, int64_t stream_id, uint64_t code) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  // Once the FIN has gone to the library the stream has ended in order, and a reset no longer
  // applies.
  if (s == nullptr || s->tx_reset || s->fin_sent) return;
  s->tx_reset = true;
  if (c->quic && c->state < Conn::kClosing && !s->quic_closed) {
    ngtcp2_conn_shutdown_stream_write(c->quic, stream_id, code);
    // The library drops unacknowledged data on reset, so the buffers are free.
    s->tx.clear();
    // With all offsets equal nothing counts as unsent or unacknowledged, so WriteConn finds no
    // work here and a lingering close does not wait for this stream.
    s->tx_base = s->tx_acked = s->tx_sent = s->tx_written;
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c->id);
    }
  }
  ServiceStream(*c, *s);
}

void EndpointCore::Stop(uint64_t conn_id, int64_t stream_id, uint64_t code) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr || s->rx_stopped) return;
  s->rx_stopped = true;
  // The peer is asked to stop just when it may still send; after its FIN or reset the request
  // would be pointless.
  if (c->quic && c->state < Conn::kClosing && !s->quic_closed && !s->rx_fin && !s->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(c->quic, stream_id, code);
  }
  // The discarded bytes go back as connection credit, which the AfterEvent below grants.
  c->extend_conn += s->rx_buffered;
  s->rx.clear();
  s->rx_front = 0;
  s->rx_buffered = 0;
  if (c->quic && c->state < Conn::kClosing)
    AfterEvent(*c);
  else
    ServiceStream(*c, *s);
}

void EndpointCore::ReleaseSend(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) return;
  s->send_released = true;
  // Dropping the send half without finishing ends the stream with a FIN, not a reset, so bytes
  // already written still arrive.
  if (!s->fin_requested && !s->tx_reset && !s->tx_stopped) Finish(conn_id, stream_id);
  MaybeFreeStream(*c, stream_id);
}

void EndpointCore::ReleaseRecv(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) return;
  s->recv_released = true;
  // The peer is stopped unless the stream is already over for the reader: end seen, reset,
  // stopped, or the FIN in and nothing left unread.
  if (!s->rx_end_read && !s->rx_reset && !s->rx_stopped && !(s->rx_fin && s->rx_buffered == 0)) {
    Stop(conn_id, stream_id, 0);
    // Stop runs AfterEvent, which may free this very stream, so the old pointer is not used again.
    s = FindStream(*c, stream_id);
  }
  if (s) MaybeFreeStream(*c, stream_id);
}

// ---------------------------------------------------------------------------
// Datagrams out, timers.

void EndpointCore::SendPackets(Conn& c, const uint8_t* data, size_t len, size_t segment) {
  transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len, data, len, segment);
}

// Writes what the connection may send now. Each round picks a stream with work, offers its unsent
// bytes and lets the library fill the packet, with several streams sharing one if there is room.
// With no stream to offer, the id -1 still lets acknowledgements, handshake data and
// retransmissions go out.
void EndpointCore::WriteConn(Conn& c) {
  if (c.quic == nullptr || c.state >= Conn::kClosing) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = Now();
  size_t max_udp = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.quic), kMaxPacket);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.quic);
  // The quantum as a number of packets: 14,520 bytes at 1,452 each allow 10. At least one is
  // allowed, so that a small quantum cannot halt the connection.
  size_t max_packets = std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, 64);
  std::vector<int64_t> blocked;  // streams that cannot send more in this pass
  size_t packets = 0;
  // Packets go out in batches of full-sized ones: a batch ends with its
  // first shorter packet, so every packet but a batch's last is max_udp
  // bytes, as one segmented send requires.
  size_t batched = 0, batch_bytes = 0;
  // Packets of 1452, 1452 and 700 bytes go out as one call of 3,604 bytes with segment size 1452;
  // the short one has to be last, because the data is cut at multiples of that size.
  auto send_batch = [&] {
    if (batched > 0) SendPackets(c, tx_batch_.data(), batch_bytes, max_udp);
    batched = 0;
    batch_bytes = 0;
  };
  while (packets < max_packets) {
    uint8_t* buf = tx_batch_.data() + batch_bytes;
    Stream* s = nullptr;
    // Takes the first stream that has work and is not blocked in this pass, dropping finished ones
    // from the queue on the way. Clearing queued lets a later write list them again.
    for (size_t i = 0; i < c.send_queue.size();) {
      int64_t id = c.send_queue[i];
      Stream* cand = FindStream(c, id);
      bool has_work = cand && !cand->tx_reset && !cand->tx_stopped &&
                      (cand->tx_sent < cand->tx_written || (cand->fin_requested && !cand->fin_sent));
      if (!has_work) {
        if (cand) cand->queued = false;
        c.send_queue.erase(c.send_queue.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) {
        ++i;
        continue;
      }
      s = cand;
      break;
    }

    ngtcp2_vec vecs[16];
    size_t nvecs = 0;
    uint64_t vec_bytes = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t stream_id = -1;
    if (s) {
      stream_id = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      uint64_t offset = s->tx_base;
      // Collects unsent bytes without copying. With two chunks of 100 and tx_sent at 150, the
      // first is passed over and the second gives its last 50 bytes. Chunks beyond the sixteenth
      // wait for a later round.
      for (auto& chunk : s->tx) {
        uint64_t end = offset + chunk.size();
        if (end > s->tx_sent && nvecs < 16) {
          size_t skip = s->tx_sent > offset ? static_cast<size_t>(s->tx_sent - offset) : 0;
          vecs[nvecs].base = chunk.data() + skip;
          vecs[nvecs].len = chunk.size() - skip;
          vec_bytes += vecs[nvecs].len;
          ++nvecs;
        }
        offset = end;
      }
      // The FIN goes along only when these pieces reach the last byte taken from the writers, so
      // one cut off at sixteen pieces is not ended early.
      if (s->fin_requested && s->tx_sent + vec_bytes == s->tx_written)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.quic, &ps.path, nullptr, buf, max_udp, &written,
                                               flags, stream_id, nvecs ? vecs : nullptr, nvecs, ts);
    // A result of -1 means the library took nothing from the stream; 0 can still mean it took a
    // bare FIN. This is counted before looking at n, since bytes are also taken when the packet is
    // not yet complete.
    if (s && written >= 0) {
      s->tx_sent += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(written) == vec_bytes)
        s->fin_sent = true;
      // Rotate for fairness between streams.
      if (auto it = std::find(c.send_queue.begin(), c.send_queue.end(), s->id);
          it != c.send_queue.end()) {
        // The stream moves to the back: a queue of 4, 8 becomes 8, 4, so one large transfer does
        // not shut out the others.
        c.send_queue.erase(it);
        c.send_queue.push_back(s->id);
      }
    }
    if (n < 0) {
      // The packet still has space. The next round has to continue in the same buffer, and does,
      // because batch_bytes has not moved.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        // The stream stays in send_queue but is passed over for the rest of this pass, or the loop
        // would pick it again without end.
        blocked.push_back(s->id);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer stopped the stream (the library answered with a reset).
        if (!s->tx_reset) s->tx_stopped = true;
        blocked.push_back(s->id);
        c.touched.push_back(s->id);
        continue;
      }
      // Finished packets leave first, because the error handling may send a close and free the
      // connection. Nothing touches c after it.
      send_batch();
      HandleLibError(c, static_cast<int>(n));
      return;
    }
    // Nothing is left to send, or the congestion window is full; an acknowledgement or timer
    // brings the connection back.
    if (n == 0) break;
    ++packets;
    ++batched;
    batch_bytes += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < max_udp || batched == kMaxBatchPackets) send_batch();
  }
  send_batch();
  // No ngtcp2_conn_update_pkt_tx_time: the pacing delay it arms is not part
  // of ngtcp2_conn_get_expiry, so a paced connection would sit until some
  // unrelated timer (the peer's delayed ACK, ~25 ms) woke the loop; each
  // handshake and every burst stalled that way. Without it bursts are
  // bounded by the congestion window alone.
  if (packets == max_packets && !c.dirty) {
    // Stopped at the send quantum, not for lack of data: go on next turn.
    c.dirty = true;
    dirty_.push_back(c.id);
  }
  // Writers may proceed now that data left the buffers.
  for (auto& [id, st] : c.streams) {
    if (st->writer) c.touched.push_back(id);
  }
}

// Writes each connection marked since the last call. The list is taken out first, so one that
// marks itself again, having used up its quantum, waits for the next Flush and does not hold up
// the rest.
void EndpointCore::Flush() {
  std::vector<uint64_t> dirty;
  dirty.swap(dirty_);
  for (uint64_t id : dirty) {
    Conn* c = FindConn(id);
    if (c == nullptr || !c->dirty) continue;
    // Cleared before writing, so that WriteConn can put the connection on the list for another
    // turn.
    c->dirty = false;
    WriteConn(*c);
    MaybeEndLinger(*c, Now());  // may free it
    if ((c = FindConn(id)) == nullptr) continue;
    if (c->quic && !c->touched.empty()) {
      // Service streams that writing unblocked, without another write pass
      // unless they queued more.
      std::vector<int64_t> touched;
      touched.swap(c->touched);
      for (int64_t sid : touched) {
        if (Stream* s = FindStream(*c, sid)) {
          ServiceStream(*c, *s);
          MaybeFreeStream(*c, sid);
        }
      }
    }
  }
}

// Handles every deadline that has passed. The ids are copied first, because handling one
// connection can erase it from conns_.
void EndpointCore::OnTimers() {
  ngtcp2_tstamp now = Now();
  std::vector<uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Conn* c = FindConn(id);
    if (c == nullptr || c->quic == nullptr) continue;
    if (c->state >= Conn::kClosing) {
      // Closing and draining connections have no library timers left, just their own: the repeated
      // close and the final release.
      if (now >= c->close_deadline) {
        FreeQuicState(*c);
        MaybeErase(id);
      } else if (c->state == Conn::kClosing && c->close_copies_left > 0 && now >= c->close_resend_at) {
        SendCloseCopy(*c);
        c->close_resend_at = now + c->close_pto;
      }
      continue;
    }
    // Until one of these is reached, a lingering connection goes on to the library timers below,
    // so that lost data is sent again while it waits.
    if (c->lingering && (now >= c->linger_deadline || now >= c->linger_hold_until)) {
      MaybeEndLinger(*c, now);
      continue;
    }
    if (ngtcp2_conn_get_expiry(c->quic) > now) continue;
    int rv = ngtcp2_conn_handle_expiry(c->quic, now);
    if (rv != 0) {
      HandleLibError(*c, rv);
      continue;
    }
    AfterEvent(*c);
  }
}

// The earliest moment OnTimers has work, or UINT64_MAX for none. The cases must match those
// OnTimers tests: a deadline left out here would be noticed only at some unrelated event, and one
// that OnTimers ignored would wake the caller over and over.
ngtcp2_tstamp EndpointCore::NextExpiry() const {
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& [id, c] : conns_) {
    if (c->quic == nullptr) continue;
    next = std::min(
        next, c->state >= Conn::kClosing ? c->close_deadline : ngtcp2_conn_get_expiry(c->quic));
    if (c->state == Conn::kClosing && c->close_copies_left > 0)
      next = std::min(next, c->close_resend_at);
    if (c->lingering) next = std::min({next, c->linger_deadline, c->linger_hold_until});
  }
  return next;
}

// Runs queued completions until none are left. Each batch is swapped out first, because a
// completion may queue another and must not change the vector being walked.
void EndpointCore::RunCompletions() {
  while (!ready_.empty()) {
    std::vector<std::move_only_function<void()>> batch;
    batch.swap(ready_);
    for (auto& f : batch) f();
  }
}

// First step of closing: established connections start to linger so that their data gets through,
// attempts are refused and accept waiters end. Handshakes under way are left to Shutdown. Between
// the two calls, Lingering tells whether there is still something to wait for.
void EndpointCore::BeginShutdown() {
  if (closing_ || shut_down_) return;
  // Set before anything else, so that attempts and dials arriving while connections linger are
  // turned away.
  closing_ = true;
  std::vector<uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Conn* c = FindConn(id);
    if (c && c->quic && c->state == Conn::kEstablished && !c->error)
      Close(*c, 0, {}, EndpointClosedError());
  }
  std::vector<uint64_t> pending;
  // Includes attempts the application holds but has not accepted. Accepting one later finds no
  // entry and records the endpoint-closed error for its handshake.
  for (auto& [id, in] : incoming_) pending.push_back(id);
  for (uint64_t id : pending) RefuseIncoming(id);
  NextIncoming({});
}

bool EndpointCore::Lingering() const {
  for (auto& [id, c] : conns_) {
    if (c->lingering && c->quic) return true;
  }
  return false;
}

// Final step, which waits for nothing: each connection sends its close, is freed, and pending
// operations fail. It also works without BeginShutdown before it, and a second call does nothing.
void EndpointCore::Shutdown() {
  if (shut_down_) return;
  closing_ = true;
  std::vector<uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Conn* c = FindConn(id);
    if (c == nullptr) continue;
    if (c->lingering) {
      MaybeEndLinger(*c, UINT64_MAX);  // its own close, whatever is still in flight
    } else if (c->quic && c->state < Conn::kClosing) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
      StartClosing(*c, cc, EndpointClosedError());
    } else {
      // No close is left to send here. An error recorded earlier stays, and EndConn just fails
      // what still waits.
      EndConn(*c, EndpointClosedError());
    }
    // Looked up again because closing may already have erased it. A record that a handle still
    // names survives without library state and keeps its error.
    if ((c = FindConn(id)) && c->quic) {
      // No closing period follows: the copies go out now.
      while (c->state == Conn::kClosing && c->close_copies_left > 0) SendCloseCopy(*c);
      FreeQuicState(*c);
      MaybeErase(id);
    }
  }
  // From here on OnDatagram ignores what arrives, so no attempt can join the ones refused below.
  shut_down_ = true;
  std::vector<uint64_t> pending;
  for (auto& [id, in] : incoming_) pending.push_back(id);
  for (uint64_t id : pending) RefuseIncoming(id);
  NextIncoming({});
}

}  // namespace quic::internal
