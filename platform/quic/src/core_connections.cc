// EndpointCore's connections: attempts handed to the accept loop, client and
// server handshakes, the library's events, closing (with its linger while
// answers are in flight), timers and the endpoint's shutdown.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "core_state.h"
#include "shared.h"

namespace quic::internal {

namespace {

// Maps the peer's close to the Error that waiting operations receive. The type is looked at before
// the number because application codes have a space of their own: an application close with the
// value of NGTCP2_CONNECTION_REFUSED must not be reported as a refused connection.
Error RemoteCloseError(const ngtcp2_connection_close_error& cc) {
  // A null reason gets length zero, so the string is built empty; with_reason then leaves the
  // message without a trailing colon.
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
  // TLS alerts travel in the low byte of a transport code whose upper part is 0x100. Code 0x128
  // masks to 0x100, so it counts as a handshake failure and reports alert 0x28, which is 40.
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

}  // namespace

Error LocallyClosed() { return Error(ErrorKind::kLocallyClosed, "connection closed locally"); }
Error EndpointClosedError() { return Error(ErrorKind::kEndpointClosed, "endpoint closed"); }

// ---------------------------------------------------------------------------
// Incoming connections.

void EndpointCore::NextIncoming(Waiter<Completion<std::optional<Incoming>>> waiter) {
  // Shutdown code calls this with an empty waiter, whose op is null: nothing is queued, and the
  // loop just settles the waiters already there.
  if (waiter.op) incoming_waiters_.push_back(std::move(waiter));
  while (!incoming_waiters_.empty()) {
    auto& w = incoming_waiters_.front();
    if (w.op->cancelled()) {
      incoming_waiters_.pop_front();
      continue;
    }
    // Once closing has begun a waiter gets an empty optional, the normal end of the accept loop,
    // rather than an error.
    if (shut_down_ || closing_) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done)]() mutable { done(std::optional<Incoming>()); });
      incoming_waiters_.pop_front();
      continue;
    }
    // The waiter stays at the front of the queue until a later call finds an attempt for it.
    if (untaken_.empty()) return;
    auto endpoint = shared_.lock();
    // The waiter is claimed before an attempt leaves untaken_. In the other order, a wait
    // cancelled at this moment would take the attempt with it, and no later waiter would see it.
    if (!endpoint || !w.op->TryClaim()) {
      incoming_waiters_.pop_front();
      continue;
    }
    uint64_t id = untaken_.front();
    untaken_.pop_front();
    // This relies on every id in untaken_ having an entry in incoming_, since operator[] would
    // otherwise insert a null pointer to dereference. RefuseIncoming and AcceptIncoming keep to
    // that by removing an id from both.
    PendingIncoming& in = *incoming_[id];
    // The entry stays in incoming_ after being handed out, and the handle carries just its id;
    // accepting or refusing it later is what removes it.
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

// Answers the attempt's Initial with a close and forgets the attempt. An unknown id, already
// accepted or refused, is ignored, so a second call is harmless.
void EndpointCore::RefuseIncoming(uint64_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  PendingIncoming& in = *it->second;
  RefuseInitial(in.socket, reinterpret_cast<const sockaddr*>(&in.remote_sa), in.remote_len,
                in.version, in.scid, in.dcid, NGTCP2_CONNECTION_REFUSED);
  // The refusal above and this key both read from the entry, so incoming_.erase has to stay last;
  // `in` dangles after it.
  incoming_by_dcid_.erase(CidKey(in.dcid));
  std::erase(untaken_, id);
  // Only attempts that came without a Retry were counted as unproven, so only those give their
  // place back.
  if (!in.retried) --unvalidated_;
  incoming_.erase(it);
}

namespace {

// Settings shared by client and server connections. The token is borrowed, not copied:
// settings.token points into the vector, which must outlive the use of the settings. Clients pass
// null.
void FillSettings(ngtcp2_settings& settings, const std::vector<uint8_t>* token) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // The application above bounds handshakes with its own limit.
  settings.handshake_timeout = UINT64_MAX;
  settings.max_window = Limits::kMaxConnectionWindow;
  settings.max_stream_window = Limits::kMaxStreamWindow;
  settings.max_tx_udp_payload_size = kMaxPacket;
  // Without path MTU discovery no larger probe packets are sent.
  settings.no_pmtud = 1;
  if (token && !token->empty()) {
    settings.token.base = const_cast<uint8_t*>(token->data());
    settings.token.len = token->size();
  }
}

// Transport parameters announced to the peer. Both unidirectional limits are zero, so a peer may
// open bidirectional streams only, up to the configured number.
void FillParams(ngtcp2_transport_params& params, const TransportConfig& transport) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = Limits::kStreamWindow;
  params.initial_max_stream_data_bidi_remote = Limits::kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = Limits::kConnectionWindow;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams();
  params.initial_max_streams_uni = 0;
  // The configured milliseconds become the library's nanoseconds: 30000 ms turns into
  // 30,000,000,000. A product that would overflow 64 bits becomes 0, which means no idle timeout,
  // instead of wrapping round to a short one.
  uint64_t ms = transport.max_idle_timeout_ms();
  // Beyond what nanoseconds hold the timeout is as good as none.
  params.max_idle_timeout = ms <= UINT64_MAX / NGTCP2_MILLISECONDS ? ms * NGTCP2_MILLISECONDS : 0;
  params.disable_active_migration = 1;
}

// Builds a path that merely points at the two addresses. The const casts satisfy the library's
// types; the slot and the remote address must stay valid while the path is in use.
ngtcp2_path MakePath(const SocketSlot& slot, const sockaddr* remote, socklen_t remote_len) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&slot.local_sa));
  path.local.addrlen = slot.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr*>(remote));
  path.remote.addrlen = remote_len;
  return path;
}

}  // namespace

// Creates the library connection and its TLS session for an accepted attempt. On failure it
// returns false with the error recorded by EndConn, so that a later WaitHandshake can deliver it.
bool EndpointCore::StartServer(Conn& c, PendingIncoming& in) {
  ngtcp2_settings settings;
  FillSettings(settings, &in.token);
  ngtcp2_transport_params params;
  FillParams(params, config_.transport);
  // The client compares these ids with the ones it used. After a Retry it addresses the id the
  // Retry gave it, which is in.dcid, while odcid is the one from its very first packet; mixing
  // them up makes the client abort the handshake.
  params.original_dcid = in.odcid;
  if (in.retried) {
    params.retry_scid = in.dcid;
    params.retry_scid_present = 1;
  }
  ngtcp2_cid scid = RandomCid();
  // If no reset token can be made the parameter is left out and the handshake goes on without it.
  if (ngtcp2_crypto_generate_stateless_reset_token(
          params.stateless_reset_token, reset_secret_.data(), reset_secret_.size(), &scid) == 0) {
    params.stateless_reset_token_present = 1;
  }
  ngtcp2_path path =
      MakePath(sockets_[c.socket], reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
  int rv = ngtcp2_conn_server_new(&c.quic, &in.scid, &scid, &path, in.version, &callbacks_,
                                  &settings, &params, nullptr, &c);
  if (rv != 0) {
    // With the pointer cleared, later cleanup does not try to delete a connection that was not
    // created.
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
  ObserveSentHandshake(c.tls);
  ngtcp2_conn_set_tls_native_handle(c.quic, c.tls);
  if (config_.transport.keep_alive_interval().count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c.quic, config_.transport.keep_alive_interval().count());
  }
  // Both ids must lead to this connection: the client keeps sending to in.dcid until it has
  // learned the server's own scid from a reply.
  RegisterCid(c, scid);
  RegisterCid(c, in.dcid);
  return true;
}

// Turns an attempt into a connection under the same id and replays the datagrams kept for it. The
// result is not returned here; it waits in the Conn for WaitHandshake.
void EndpointCore::AcceptIncoming(uint64_t id, HandshakeObserver observer) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) {
    // The endpoint closed meanwhile: record the failure for the handshake.
    Conn* c = NewConn(id, true, 0, reinterpret_cast<const sockaddr*>(&sockets_[0].local_sa),
                      sockets_[0].local_len);
    c->connecting_alive = true;
    c->state = Conn::kGone;
    c->error = EndpointClosedError();
    return;
  }
  // The attempt is moved out before its map entry goes, because its token, addresses and datagrams
  // are still read below.
  std::unique_ptr<PendingIncoming> in = std::move(it->second);
  incoming_.erase(it);
  incoming_by_dcid_.erase(CidKey(in->dcid));
  std::erase(untaken_, id);
  Conn* c = NewConn(id, true, in->socket, reinterpret_cast<const sockaddr*>(&in->remote_sa),
                    in->remote_len);
  // This flag keeps MaybeErase from removing the Conn, so `c` stays valid through the replay below
  // even if a datagram ends the connection.
  c->connecting_alive = true;
  // Only the ownership of the count moves; unvalidated_ itself is unchanged. EndUnvalidated gives
  // the place back when the handshake completes or the connection ends.
  c->unvalidated = !in->retried;  // handed over from the attempt
  c->handshake_observer = std::move(observer);
  if (!StartServer(*c, *in)) return;
  for (auto& d : in->datagrams) {
    // An earlier datagram may have failed the handshake, in which case the remaining ones have
    // nothing to feed.
    if (c->quic == nullptr || c->state >= Conn::kClosing) break;
    ReadPacket(*c, reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len, d.data(), d.size());
  }
}

// Ends because each AcceptIncoming removes its id from untaken_, also when the handshake cannot be
// started.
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
  // The handshake may have finished or failed before anyone waited, so the outcome is delivered at
  // once if there is one. Otherwise the waiter stays until OnHandshakeDone or EndConn calls
  // DeliverHandshake.
  c->handshake_waiter = std::move(waiter);
  DeliverHandshake(*c);
}

// Called when the connecting handle goes away. If a wait on it is still live the handshake carries
// on for that waiter; otherwise a finished connection is released and an unfinished one is closed.
void EndpointCore::AbandonConnecting(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) return;
  c->connecting_alive = false;
  bool waited = c->handshake_waiter && !c->handshake_waiter->op->cancelled();
  if (!waited) {
    c->handshake_waiter.reset();
    if (c->pending_handle) {
      c->pending_handle.reset();  // its release closes the connection
    } else if (c->state == Conn::kHandshaking) {
      CloseConnection(conn_id, 0, {});
    }
  }
  // Looked up again by id, since closing above may already have erased the connection.
  MaybeErase(conn_id);
}

// Starts a client handshake. The `fail` helper serves the checks made while this function still
// holds the waiter; once the waiter has moved into the Conn, errors reach it through EndConn and
// DeliverHandshake.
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
  // Takes the first address, in the order given, whose family one of the sockets has. With an IPv4
  // socket alone and the addresses [IPv6, IPv4], the second is used. The others are not tried if
  // the handshake fails.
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
  // The list lives in the Conn because peer.alpns keeps a pointer to it.
  c->client_alpns = {std::move(alpn)};
  c->peer.alpns = &c->client_alpns;
  // The id the caller asked for, kept with the peer state used to verify the certificate.
  c->peer.expected = addr.id;
  c->handshake_waiter = std::move(waiter);

  ngtcp2_settings settings;
  FillSettings(settings, nullptr);
  ngtcp2_transport_params params;
  FillParams(params, config_.transport);
  ngtcp2_cid dcid = RandomCid(), scid = RandomCid();
  ngtcp2_path path =
      MakePath(sockets_[c->socket], reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len);
  int rv = ngtcp2_conn_client_new(&c->quic, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks_,
                                  &settings, &params, nullptr, c);
  if (rv != 0) {
    c->quic = nullptr;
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
  // Nothing has been received yet; this puts the connection on the dirty list so that the next
  // Flush sends its first packet.
  AfterEvent(*c);
}

// ---------------------------------------------------------------------------
// Connection events.

void EndpointCore::ReadPacket(Conn& c, const sockaddr* from, socklen_t from_len,
                              const uint8_t* data, size_t len) {
  if (c.state == Conn::kClosing) {
    // Answer the peer's packets with our close, less often as they keep coming.
    ++c.packets_while_closing;
    // True when the count is a power of two: packets 1, 2, 4 and 8 are answered, 3, 5, 6 and 7 are
    // not. This keeps two closing endpoints from answering each other without end.
    if ((c.packets_while_closing & (c.packets_while_closing - 1)) == 0 && !c.close_packet.empty()) {
      transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
                c.close_packet.data(), c.close_packet.size(), 0);
    }
    return;
  }
  // Draining and gone connections stay silent; only the closing state above answers.
  if (c.quic == nullptr || c.state >= Conn::kClosing) return;
  ngtcp2_path path = MakePath(sockets_[c.socket], from, from_len);
  int rv = ngtcp2_conn_read_pkt(c.quic, &path, nullptr, data, len, Now());
  if (rv != 0) {
    HandleLibError(c, rv);
    return;
  }
  AfterEvent(c);
}

// Common follow-up to everything the library has processed: returns credit, completes the
// handshake, serves the streams that changed and marks the connection for writing.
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
  // Swapping leaves c.touched empty, so ids added while streams are served are kept for the next
  // pass instead of disturbing this loop.
  touched.swap(c.touched);
  std::sort(touched.begin(), touched.end());
  // A stream touched several times is served once: 4, 0, 4 becomes 0, 4.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (int64_t id : touched) {
    if (Stream* s = FindStream(c, id)) {
      ServiceStream(c, *s);
      MaybeFreeStream(c, id);
    }
  }
  ServiceAccepts(c);
  ServiceOpens(c);
  // The flag keeps a connection from being listed twice in dirty_ however many events one batch
  // brings.
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(c.id);
  }
}

// Moves a connection whose TLS handshake is complete to established, provided the peer's identity
// was verified, and prepares the public handle.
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
  c.handshake_observer = nullptr;
  EndUnvalidated(c);  // a completed handshake proves the address
  c.alpn = SelectedAlpn(c.tls);
  // Two references are kept: c.handle is weak and does not prolong the handle's life, while
  // pending_handle owns it until a waiter takes it. handle_alive keeps the Conn in the map until
  // DropConnectionHandle clears it.
  if (auto endpoint = shared_.lock()) {
    auto handle = std::make_shared<ConnectionShared>();
    handle->endpoint = std::move(endpoint);
    handle->conn_id = c.id;
    handle->remote_id = *c.peer.verified;
    handle->remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&c.remote_sa));
    handle->alpn = c.alpn;
    c.handle = handle;
    c.handle_alive = true;
    c.pending_handle = std::move(handle);
  }
  DeliverHandshake(c);
}

// Gives the handshake's outcome to its waiter if both exist. It runs whenever either side may have
// appeared, and does nothing while the handshake is undecided.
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
  // The error is tested before the handle, so a connection that failed after its handshake but
  // before delivery reports the failure.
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
  // If the claim failed because the wait was cancelled in that instant, the handle is still here
  // and this releases it; after a successful claim it has already moved into the completion.
  c.pending_handle.reset();
  c.handshake_waiter.reset();
}

// Turns an error from the library into a state change: drain, free at once, or send a close. The
// connection may be erased on return, so callers must not use `c` afterwards unless something else
// keeps it.
void EndpointCore::HandleLibError(Conn& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(c.quic, &cc);
      Error e = RemoteCloseError(cc);
      // The peer has closed, so no close is sent back. The library state is kept for three probe
      // timeouts to absorb late packets, then OnTimers frees it.
      c.state = Conn::kDraining;
      c.close_deadline = Now() + 3 * ngtcp2_conn_get_pto(c.quic);
      EndConn(c, std::move(e));
      return;
    }
    case NGTCP2_ERR_CLOSING: return;
    // No packet is sent in these cases and there is no closing period.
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
      // The verifier's own explanation is preferred, since an alert number says little about why a
      // certificate was turned down.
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

// Sends a close and enters the closing period. With no library state, or already closing, it only
// records the error and fails the waiters.
void EndpointCore::StartClosing(Conn& c, const ngtcp2_connection_close_error& cc, Error error) {
  if (c.quic == nullptr || c.state >= Conn::kClosing) {
    EndConn(c, std::move(error));
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::vector<uint8_t> buf(kMaxPacket);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.quic, &ps.path, nullptr, buf.data(),
                                                      buf.size(), &cc, Now());
  EndConn(c, std::move(error));
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    // The packet is kept as bytes, so repeats and answers to late packets send the same datagram
    // without asking the library again.
    c.close_packet = std::move(buf);
    transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
              c.close_packet.data(), c.close_packet.size(), 0);
    c.state = Conn::kClosing;
    c.close_pto = ngtcp2_conn_get_pto(c.quic);
    // With a probe timeout of 100 ms the copies go out about 100 and 200 ms after the close, and
    // the state is freed at 300 ms.
    c.close_deadline = Now() + 3 * c.close_pto;
    c.close_copies_left = 2;
    c.close_resend_at = Now() + c.close_pto;
  } else {
    // No close could be written, so there is nothing to repeat and no reason to wait.
    FreeQuicState(c);
    MaybeErase(c.id);
  }
}

void EndpointCore::SendCloseCopy(Conn& c) {
  --c.close_copies_left;
  if (!c.close_packet.empty()) {
    transmit_(c.socket, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
              c.close_packet.data(), c.close_packet.size(), 0);
  }
}

// Fails everything waiting on the connection but leaves the library state alone, so a lingering
// connection can go on sending. It may run more than once; the lists it has emptied stay empty.
void EndpointCore::EndConn(Conn& c, Error error) {
  EndUnvalidated(c);
  // The first error wins. A close by Shutdown or by the end of a linger therefore does not replace
  // the reason that users were already given. It is set before DeliverHandshake, which would
  // otherwise see an undecided handshake, and it makes a nested CloseConnection return at once.
  if (!c.error) c.error = std::move(error);
  const Error& e = *c.error;
  if (auto h = c.handle.lock()) {
    std::lock_guard lock(h->mu);
    if (!h->close_error) h->close_error = e;
  }
  DeliverHandshake(c);
  auto fail_all = [&](auto& waiters) {
    for (auto& w : waiters) {
      // Each completion captures its own copy of the error, because it runs later, when the Conn
      // may be gone.
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), e]() mutable { done(std::unexpected(e)); });
    }
    waiters.clear();
  };
  fail_all(c.accept_waiters);
  fail_all(c.open_waiters);
  for (auto& [id, s] : c.streams) ServiceStream(c, *s);
}

// Releases the library connection, the TLS session and the connection's ids. It fails no waiters
// itself: EndConn has to come first. The Conn object remains until MaybeErase finds no one using
// it.
void EndpointCore::FreeQuicState(Conn& c) {
  EndUnvalidated(c);
  for (const auto& key : c.cids) cids_.erase(key);
  c.cids.clear();
  // Send buffers may be released only after the library lets go of them.
  if (c.quic) ngtcp2_conn_del(c.quic);
  c.quic = nullptr;
  // The session goes after the library connection, which holds it as its native handle.
  if (c.tls) gnutls_deinit(c.tls);
  c.tls = nullptr;
  c.state = Conn::kGone;
  c.accept_queue.clear();
  c.send_queue.clear();
  for (auto& [id, s] : c.streams) {
    s->quic_closed = true;
    s->tx.clear();
    s->watch->Settled();
  }
  // The ids are copied first because MaybeFreeStream can remove entries from the map being walked.
  std::vector<int64_t> ids;
  for (auto& [id, s] : c.streams) ids.push_back(id);
  for (int64_t id : ids) MaybeFreeStream(c, id);
}

// Erases the Conn once its library state is freed and no handle, connecting object or waiter
// refers to it. Callers invoke it after dropping any of these; an id already gone is ignored.
void EndpointCore::MaybeErase(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr || c->quic != nullptr || c->handle_alive || c->connecting_alive ||
      c->pending_handle || c->handshake_waiter) {
    return;
  }
  conns_.erase(conn_id);
}

// Tells whether a lingering close must still wait. Streams that were reset, stopped or closed are
// skipped, as their data no longer has to arrive. A stream with 5000 bytes written and 4000
// acknowledged counts, whether the rest was sent or not.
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

std::optional<ngtcp2_tstamp> EndpointCore::HeldOnlyByCredit(Conn& c) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(c.quic, &stat);
  if (stat.bytes_in_flight > 0) return std::nullopt;
  // Without connection credit no stream can send data, whatever its own window allows.
  const bool connection_spent = ngtcp2_conn_get_max_data_left(c.quic) == 0;
  std::optional<ngtcp2_tstamp> since;
  for (auto& [id, s] : c.streams) {
    if (s->tx_reset || s->tx_stopped || s->quic_closed) continue;
    if (s->tx_acked < s->tx_sent) return std::nullopt;
    if (s->tx_sent < s->tx_written) {
      // This stream could still send, so the delay is not the peer's reader and the longer stall
      // limit applies.
      if (!connection_spent && ngtcp2_conn_get_max_stream_data_left(c.quic, id) > 0) return std::nullopt;
      const int64_t owed = s->watch->owed_since_.load(std::memory_order_relaxed);
      // The latest time counts: streams owed since second 5 and second 7 give 7. A negative value
      // is raised to zero first, as the cast would turn it into a huge time.
      since = std::max(since.value_or(0), static_cast<ngtcp2_tstamp>(std::max<int64_t>(owed, 0)));
    } else if (s->fin_requested && !s->fin_sent) {
      return std::nullopt;  // a FIN needs no credit
    }
  }
  return since;
}

// Decides whether a lingering connection closes now. It closes when the deadline passes, or when
// everything was acknowledged and the hold time after that is over. Passing UINT64_MAX as `now`
// skips all waiting.
void EndpointCore::MaybeEndLinger(Conn& c, ngtcp2_tstamp now) {
  if (!c.lingering || c.quic == nullptr || c.state >= Conn::kClosing) return;
  // Any change in the acknowledgement count is progress and restarts the stall limit.
  if (c.stream_acks != c.linger_acks && now < c.linger_deadline) {
    c.linger_acks = c.stream_acks;
    c.linger_progress_at = now;
  }
  if (now < c.linger_deadline) {
    // A peer that has read nothing of what it owes for kCloseUnread, before
    // the close or since, will not read it now.
    const std::optional<ngtcp2_tstamp> unread_since = HeldOnlyByCredit(c);
    // The deadline is computed anew each time but stays within linger_until. If the close began at
    // 0 s and the last acknowledgement came at 2 s, the result is 5 s; if credit has been owed
    // since 0.5 s, it is 1.5 s.
    c.linger_deadline = std::min(c.linger_until, unread_since ? *unread_since + Limits::kCloseUnread
                                                               : c.linger_progress_at + Limits::kCloseStall);
  }
  if (now < c.linger_deadline) {
    // UINT64_MAX means the hold has not started. It starts when nothing is in flight and lasts one
    // probe timeout, at least 100 ms: a timeout of 30 ms gives 100, one of 250 ms gives 250.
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
  // The error passed here has no effect on users, because Close recorded one when the linger
  // began.
  StartClosing(c, cc, LocallyClosed());
}

void EndpointCore::CloseConnection(uint64_t conn_id, uint64_t code, std::string reason) {
  Conn* c = FindConn(conn_id);
  // An error means the connection has already ended or is lingering, so the code and reason of the
  // first close stand.
  if (c == nullptr || c->error) return;
  Close(*c, code, std::move(reason), LocallyClosed());
}

void EndpointCore::Close(Conn& conn, uint64_t code, std::string reason, Error error) {
  Conn* c = &conn;
  if (reason.size() > 1024) reason.resize(1024);
  // What streams have taken (answers, their FINs) reaches the peer before
  // the close (see Conn::lingering): a close sent at once would drop
  // whatever the congestion window or a loss still holds back.
  WriteConn(*c);
  // Only an established connection lingers; during the handshake the close goes out at once.
  if (c->quic && c->state == Conn::kEstablished) {
    c->lingering = true;
    c->linger_code = code;
    c->linger_reason = std::move(reason);
    c->linger_until = Now() + Limits::kCloseLinger;
    c->linger_progress_at = Now();
    c->linger_deadline = std::min(c->linger_until, Now() + Limits::kCloseStall);
    c->linger_acks = c->stream_acks;
    // Users see the connection as closed from here on, although it keeps sending in the background
    // until MaybeEndLinger closes it.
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
  // Cleared before closing, so that MaybeErase can remove the Conn as soon as its library state is
  // freed. After an explicit close, CloseConnection does nothing and that close keeps its code.
  c->handle_alive = false;
  CloseConnection(conn_id, 0, {});
  MaybeErase(conn_id);
}

// ---------------------------------------------------------------------------
// Timers and shutdown.

void EndpointCore::OnTimers() {
  ngtcp2_tstamp now = Now();
  // Handling a timer can erase connections, which would invalidate an iterator over conns_; ids
  // are collected and looked up again instead.
  std::vector<uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Conn* c = FindConn(id);
    if (c == nullptr || c->quic == nullptr) continue;
    if (c->state >= Conn::kClosing) {
      // The deadline is tested before the copies, so a late timer frees the state instead of
      // sending another copy.
      if (now >= c->close_deadline) {
        FreeQuicState(*c);
        MaybeErase(id);
      } else if (c->state == Conn::kClosing && c->close_copies_left > 0 && now >= c->close_resend_at) {
        SendCloseCopy(*c);
        c->close_resend_at = now + c->close_pto;
      }
      continue;
    }
    // Either condition makes MaybeEndLinger send the close in this call. A linger time that has
    // not come leaves the library's own timers to run below, which retransmissions depend on.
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

// Earliest time at which OnTimers has work; UINT64_MAX when there is none. It must cover each
// deadline OnTimers tests, or the I/O thread would sleep past it.
ngtcp2_tstamp EndpointCore::NextExpiry() const {
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& [id, c] : conns_) {
    if (c->quic == nullptr) continue;
    // The library's timers are not run for closing or draining connections, so their expiry is
    // left out; a past one would otherwise wake the thread again and again.
    next = std::min(
        next, c->state >= Conn::kClosing ? c->close_deadline : ngtcp2_conn_get_expiry(c->quic));
    if (c->state == Conn::kClosing && c->close_copies_left > 0)
      next = std::min(next, c->close_resend_at);
    if (c->lingering) next = std::min({next, c->linger_deadline, c->linger_hold_until});
  }
  return next;
}

void EndpointCore::BeginShutdown() {
  if (closing_ || shut_down_) return;
  // Set before anything is closed, so that Connect and NextIncoming already turn new work away.
  closing_ = true;
  std::vector<uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    Conn* c = FindConn(id);
    // Connections still in their handshake are left to Shutdown.
    if (c && c->quic && c->state == Conn::kEstablished && !c->error)
      Close(*c, 0, {}, EndpointClosedError());
  }
  std::vector<uint64_t> pending;
  for (auto& [id, in] : incoming_) pending.push_back(id);
  for (uint64_t id : pending) RefuseIncoming(id);
  // The empty waiter makes NextIncoming end the accept waits that are still queued.
  NextIncoming({});
}

bool EndpointCore::Lingering() const {
  for (auto& [id, c] : conns_) {
    // A connection already closing or draining (its peer closed first) has
    // nothing more acknowledged: waiting on it only holds the close up.
    if (c->lingering && c->quic && c->state < Conn::kClosing) return true;
  }
  return false;
}

// Ends everything without waiting. Each connection gets its close, if one can still be sent, and
// its library state is freed in the same pass.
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
      EndConn(*c, EndpointClosedError());
    }
    // Closing may have erased the connection, hence the new lookup. One still closing sends its
    // two remaining copies back to back, three datagrams in all, as no timer will send them later.
    if ((c = FindConn(id)) && c->quic) {
      // No closing period follows: the copies go out now.
      while (c->state == Conn::kClosing && c->close_copies_left > 0) SendCloseCopy(*c);
      FreeQuicState(*c);
      MaybeErase(id);
    }
  }
  shut_down_ = true;
  std::vector<uint64_t> pending;
  for (auto& [id, in] : incoming_) pending.push_back(id);
  for (uint64_t id : pending) RefuseIncoming(id);
  NextIncoming({});
}

}  // namespace quic::internal
