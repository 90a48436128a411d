// EndpointCore's datagram side: the QUIC library's callbacks and crypto
// hooks, datagrams in (stateless answers, Retry and the validated-attempt
// queue) and datagrams out (a connection's write pass in segmented batches).
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core_state.h"
#include "shared.h"

namespace quic::internal {

namespace {

// Packets of one connection handed to the socket at once: well within the
// 64 segments and 64 KiB that one segmented send may carry.
constexpr size_t kMaxBatchPackets = 32;
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// What the attempt queue counts as one source, as admission counts the
// places it shares out behind it: an IPv4 address, or the /64 prefix of an
// IPv6 one (an IPv4-mapped address as its IPv4 address).
std::array<uint8_t, 9> SourceOf(const sockaddr* sa) {
  std::array<uint8_t, 9> source{};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(source.data() + 1, &v4->sin_addr, 4);
    return source;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    std::memcpy(source.data() + 1, v6->sin6_addr.s6_addr + 12, 4);
    return source;
  }
  source[0] = 6;
  std::memcpy(source.data() + 1, v6->sin6_addr.s6_addr, 8);
  return source;
}

// A source holds at most this part of the attempt queue, as it holds at
// most a quarter of each set of places behind it.
constexpr size_t kQueueShareDivisor = 4;

}  // namespace

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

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

  // TLS reads the handshake bytes; on a server it also checks that the
  // ClientHello carried the peer's QUIC transport parameters. A ClientHello
  // without them is a protocol violation, and carrying on would leave the
  // connection without a negotiated version, which the packet writer cannot
  // work with: the handshake ends with the missing_extension alert instead.
  static int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                            const uint8_t* data, size_t len, void* ud) {
    // The library hands each handshake byte over once, in order, and only
    // from packets it could decrypt: a replayed or forged datagram tells
    // the observer nothing. Told before TLS reads them, since TLS answers
    // them at once (SubmitCryptoData).
    if (Conn& c = C(ud); c.state == Conn::kHandshaking && c.handshake_observer)
      c.handshake_observer(true, len);
    int rv = ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
    if (rv != 0 || !ngtcp2_conn_is_server(conn)) return rv;
    if (ngtcp2_conn_get_remote_transport_params(conn) != nullptr) return 0;
    auto* session = static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn));
    // Until the whole ClientHello has arrived there is nothing to check yet.
    if (session == nullptr || gnutls_handshake_get_last_in(session) != GNUTLS_HANDSHAKE_CLIENT_HELLO)
      return 0;
    constexpr uint8_t kMissingExtension = 109;
    ngtcp2_conn_set_tls_alert(conn, kMissingExtension);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // What the server's TLS hands the library to send, as the library's own
  // TLS glue does, told to the observer: new handshake bytes, once each,
  // and not the library's retransmissions of them, which a peer that never
  // answers would otherwise keep coming.
  static int SubmitCryptoData(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level,
                              gnutls_handshake_description_t type, const void* data, size_t len) {
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn& c = *static_cast<Conn*>(ref->user_data);
    const ngtcp2_crypto_level level =
        ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gnutls_level);
    if (int rv = ngtcp2_conn_submit_crypto_data(c.quic, level, static_cast<const uint8_t*>(data), len);
        rv != 0) {
      ngtcp2_conn_set_tls_error(c.quic, rv);
      return -1;
    }
    if (c.state == Conn::kHandshaking && c.handshake_observer) c.handshake_observer(false, len);
    return 0;
  }
  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    C(ud).handshake_completed = true;
    return 0;
  }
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
    if (s->tx_acked >= s->tx_written) {
      s->watch->Settled();
    } else {
      s->watch->Owed(Now());
    }
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked &&
           s->tx_base + s->tx.front().size() <= s->tx_sent) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
    }
    c.touched.push_back(id);
    return 0;
  }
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
    Stream* s = S(c, id);
    if (s == nullptr) return 0;
    s->quic_closed = true;
    s->watch->Settled();
    bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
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
    s->rx_reset = true;
    s->rx_reset_code = code;
    c.extend_conn += s->rx_buffered;
    s->rx.clear();
    s->rx_front = 0;
    s->rx_buffered = 0;
    c.touched.push_back(id);
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    C(ud).touched.push_back(id);
    return 0;
  }
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
  }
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
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn& c = C(ud);
    c.core->UnregisterCid(*cid);
    std::string key = CidKey(*cid);
    std::erase(c.cids, key);
    return 0;
  }
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->quic;
  }
};

void ObserveSentHandshake(gnutls_session_t session) {
  gnutls_handshake_set_read_function(session, Callbacks::SubmitCryptoData);
}

EndpointCore::EndpointCore(CoreConfig config, std::unique_ptr<TlsIdentity> identity,
                           std::vector<SocketSlot> sockets, Transmit transmit)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      sockets_(std::move(sockets)),
      transmit_(std::move(transmit)),
      tx_batch_(kMaxBatchPackets * kMaxPacket) {
  randombytes_buf(token_secret_.data(), token_secret_.size());
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  auto& cb = callbacks_;
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = Callbacks::RecvCryptoData;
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

void EndpointCore::RegisterCid(Conn& c, const ngtcp2_cid& cid) {
  std::string key = CidKey(cid);
  cids_[key] = c.id;
  c.cids.push_back(std::move(key));
}

void EndpointCore::UnregisterCid(const ngtcp2_cid& cid) { cids_.erase(CidKey(cid)); }

void EndpointCore::EndUnvalidated(Conn& c) {
  if (!c.unvalidated) return;
  c.unvalidated = false;
  --unvalidated_;
}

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

// ---------------------------------------------------------------------------
// Datagrams in.

void EndpointCore::OnDatagram(size_t socket, const sockaddr* from, socklen_t from_len,
                              const uint8_t* data, size_t len) {
  // The library asserts on an empty datagram, which anyone can send.
  if (shut_down_ || socket >= sockets_.size() || len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;  // only answer full-sized Initials
    uint8_t buf[kMaxPacket];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    randombytes_buf(&unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    SendStateless(socket, from, from_len, buf, n);
    return;
  }
  if (rv != 0) return;
  std::string key = CidKey(vc.dcid, vc.dcidlen);
  if (auto it = cids_.find(key); it != cids_.end()) {
    if (Conn* c = FindConn(it->second)) ReadPacket(*c, from, from_len, data, len);
    return;
  }
  if (auto it = incoming_by_dcid_.find(key); it != incoming_by_dcid_.end()) {
    auto& in = *incoming_[it->second];
    if (in.datagrams.size() < Limits::kIncomingDatagrams)
      in.datagrams.emplace_back(data, data + len);
    return;
  }
  HandleUnknown(socket, from, from_len, data, len, vc);
}

void EndpointCore::SendStateless(size_t socket, const sockaddr* to, socklen_t to_len,
                                 const uint8_t* data, ngtcp2_ssize n) {
  if (n > 0) transmit_(socket, to, to_len, data, static_cast<size_t>(n), 0);
}

void EndpointCore::RefuseInitial(size_t socket, const sockaddr* to, socklen_t to_len,
                                 uint32_t version, const ngtcp2_cid& client_scid,
                                 const ngtcp2_cid& client_dcid, uint64_t code) {
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, version, &client_scid,
                                                        &client_dcid, code, nullptr, 0);
  SendStateless(socket, to, to_len, buf, n);
}

void EndpointCore::HandleUnknown(size_t socket, const sockaddr* from, socklen_t from_len,
                                 const uint8_t* data, size_t len, const ngtcp2_version_cid&) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  ngtcp2_cid odcid = hd.dcid;
  bool retried = false;
  const bool retry_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (config_.require_retry && (retry_token || unvalidated_ >= config_.unvalidated_attempt_limit)) {
    if (!retry_token) {
      // Too many attempts are held for unproven addresses: make this client
      // prove it receives at its address before anything is kept for it.
      ngtcp2_cid retry_scid = RandomCid();
      uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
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
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, from, from_len, &hd.dcid,
                                         kRetryTokenLifetime, Now()) != 0) {
      RefuseInitial(socket, from, from_len, hd.version, hd.scid, hd.dcid, NGTCP2_INVALID_TOKEN);
      return;
    }
    retried = true;
  }
  // A source that redials as fast as it is refused keeps nobody else's
  // attempt out of the queue.
  const std::array<uint8_t, 9> source = SourceOf(from);
  const auto of_source =
      static_cast<size_t>(std::count_if(untaken_.begin(), untaken_.end(), [&](uint64_t id) {
        return SourceOf(reinterpret_cast<const sockaddr*>(&incoming_[id]->remote_sa)) == source;
      }));
  const size_t source_share = std::max<size_t>(config_.incoming_queue_limit / kQueueShareDivisor, 1);
  if (untaken_.size() >= config_.incoming_queue_limit || of_source >= source_share || closing_) {
    if (!closing_) {
      if (auto shared = shared_.lock())
        shared->queue_refusals.fetch_add(1, std::memory_order_relaxed);
    }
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
  // Only a verified token may reach the library: it takes one as proof of
  // the address and lifts the limit on what it sends there.
  if (retried) in->token.assign(hd.token.base, hd.token.base + hd.token.len);
  if (!retried) ++unvalidated_;
  in->datagrams.emplace_back(data, data + len);
  uint64_t id = in->id;
  incoming_by_dcid_[CidKey(hd.dcid)] = id;
  incoming_.emplace(id, std::move(in));
  untaken_.push_back(id);
  NextIncoming({});  // hand it to a waiter, if one waits
}

// ---------------------------------------------------------------------------
// Datagrams out.

void EndpointCore::SendPackets(Conn& c, const uint8_t* data, size_t len, size_t segment) {
  transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len, data, len, segment);
}

void EndpointCore::WriteConn(Conn& c) {
  if (c.quic == nullptr || c.state >= Conn::kClosing) return;
  // Streams freed outside a packet's events (their handles dropped) return
  // their credit here.
  if (c.extend_streams > 0 && !c.lingering) {
    ngtcp2_conn_extend_max_streams_bidi(c.quic, c.extend_streams);
    c.extend_streams = 0;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = Now();
  size_t max_udp = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.quic), kMaxPacket);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.quic);
  size_t max_packets = std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, 64);
  std::vector<int64_t> blocked;  // streams that cannot send more in this pass
  size_t packets = 0;
  // Packets go out in batches of full-sized ones: a batch ends with its
  // first shorter packet, so every packet but a batch's last is max_udp
  // bytes, as one segmented send requires.
  size_t batched = 0, batch_bytes = 0;
  auto send_batch = [&] {
    if (batched > 0) SendPackets(c, tx_batch_.data(), batch_bytes, max_udp);
    batched = 0;
    batch_bytes = 0;
  };
  while (packets < max_packets) {
    uint8_t* buf = tx_batch_.data() + batch_bytes;
    Stream* s = nullptr;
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
      if (s->fin_requested && s->tx_sent + vec_bytes == s->tx_written)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.quic, &ps.path, nullptr, buf, max_udp, &written,
                                               flags, stream_id, nvecs ? vecs : nullptr, nvecs, ts);
    if (s && written >= 0) {
      s->tx_sent += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(written) == vec_bytes)
        s->fin_sent = true;
      // Rotate for fairness between streams.
      if (auto it = std::find(c.send_queue.begin(), c.send_queue.end(), s->id);
          it != c.send_queue.end()) {
        c.send_queue.erase(it);
        c.send_queue.push_back(s->id);
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        blocked.push_back(s->id);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer stopped the stream (the library answered with a reset).
        if (!s->tx_reset) s->tx_stopped = true;
        s->watch->Settled();
        blocked.push_back(s->id);
        c.touched.push_back(s->id);
        continue;
      }
      send_batch();
      HandleLibError(c, static_cast<int>(n));
      return;
    }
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

void EndpointCore::Flush() {
  std::vector<uint64_t> dirty;
  dirty.swap(dirty_);
  for (uint64_t id : dirty) {
    Conn* c = FindConn(id);
    if (c == nullptr || !c->dirty) continue;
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

void EndpointCore::RunCompletions() {
  while (!ready_.empty()) {
    std::vector<std::move_only_function<void()>> batch;
    batch.swap(ready_);
    for (auto& f : batch) f();
  }
}

}  // namespace quic::internal
