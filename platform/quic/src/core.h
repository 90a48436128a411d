// The endpoint's QUIC state machine, without sockets or threads: datagrams
// and time go in, datagrams and completions come out. Only the endpoint's I/O
// thread (or, after it has stopped, one caller at a time) touches it.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "operation_state.h"
#include "quic/address.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "tls.h"

namespace quic::internal {

struct EndpointShared;
struct ConnectionShared;

ngtcp2_tstamp Now();

// Limits of every connection.
struct Limits {
  // Receive windows: what a peer may send before we read. Credit is returned
  // only as the reader consumes bytes, so these bound what a connection
  // buffers for its readers.
  static constexpr uint64_t kStreamWindow = 256 * 1024;
  static constexpr uint64_t kMaxStreamWindow = 1024 * 1024;
  static constexpr uint64_t kConnectionWindow = 1024 * 1024;
  static constexpr uint64_t kMaxConnectionWindow = 4 * 1024 * 1024;
  // Bytes a stream holds for sending: taken but unsent, and sent but not yet
  // acknowledged (needed for retransmission).
  static constexpr size_t kSendBuffer = 1024 * 1024;
  // Datagrams kept per validated attempt until its handshake starts.
  static constexpr size_t kIncomingDatagrams = 8;
  // Longest wait of a closing connection for the peer to acknowledge what
  // its streams still have in flight before the close goes out anyway: at
  // most kCloseStall after the peer last acknowledged stream data, and at
  // most kCloseLinger in all.
  static constexpr ngtcp2_duration kCloseStall = 3 * NGTCP2_SECONDS;
  // The same wait once the peer has acknowledged everything sent and what
  // is left waits only for flow-control credit it does not give: its stack
  // is there, its reader is not. A reader grants credit as it reads, which
  // is progress; one that has made none on what it owes for this long,
  // before the close or since, is not reading.
  static constexpr ngtcp2_duration kCloseUnread = 1 * NGTCP2_SECONDS;
  static constexpr ngtcp2_duration kCloseLinger = 10 * NGTCP2_SECONDS;
  // Least time between the last acknowledgement and the close.
  static constexpr ngtcp2_duration kCloseHold = 100 * NGTCP2_MILLISECONDS;
};

struct CoreConfig {
  SecretKey key;
  std::vector<std::string> alpns;
  TransportConfig transport;
  size_t incoming_queue_limit = 64;
  // New clients prove their address with a Retry first once this many
  // attempts from unproven addresses are held (queued, or in a handshake
  // that has not completed). Below it a client is spared that round trip:
  // QUIC's limit of three bytes sent per byte received bounds what an
  // unproven address can draw, and a spoofed flood beyond the limit costs
  // one stateless Retry per datagram. 0: every client.
  size_t unvalidated_attempt_limit = 16;
  // Only the fuzz target turns this off, to reach the handshake with single
  // datagrams whatever it holds.
  bool require_retry = true;
};

struct SocketSlot {
  SocketAddress local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
};

// Sends `len` bytes to `to`: one datagram, or, when `segment` is below
// `len`, consecutive datagrams of `segment` bytes each (the last may be
// shorter), which a socket with segmentation offload sends in one call.
using Transmit = std::function<void(size_t socket, const sockaddr* to, socklen_t to_len,
                                    const uint8_t* data, size_t len, size_t segment)>;

class EndpointCore {
 public:
  EndpointCore(CoreConfig config, std::unique_ptr<TlsIdentity> identity,
               std::vector<SocketSlot> sockets, Transmit transmit);
  ~EndpointCore();

  // The shared block that public handles made by this core refer to.
  void set_shared(std::weak_ptr<EndpointShared> shared) { shared_ = std::move(shared); }

  // Network and time.
  void OnDatagram(size_t socket, const sockaddr* from, socklen_t from_len, const uint8_t* data,
                  size_t len);
  void OnTimers();
  // Sends what connections have to send. Call after a batch of events.
  void Flush();
  // Runs the completions that events made ready.
  void RunCompletions();
  ngtcp2_tstamp NextExpiry() const;
  // Connections that have more to send right away.
  bool HasPendingWrites() const { return !dirty_.empty(); }

  // Operations of the public handles (each arrives as a task).
  void NextIncoming(Waiter<Completion<std::optional<Incoming>>> waiter);
  void RefuseIncoming(uint64_t id);
  void AcceptIncoming(uint64_t id, HandshakeObserver observer = {});
  // Starts the handshake of every queued attempt (the fuzz target's accept
  // loop, which has no handles).
  void AcceptAllIncoming();
  void WaitHandshake(uint64_t conn_id, Waiter<Completion<Connection>> waiter);
  void AbandonConnecting(uint64_t conn_id);
  void Connect(uint64_t conn_id, const EndpointAddr& addr, std::string alpn,
               Waiter<Completion<Connection>> waiter);
  void AcceptBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter);
  void OpenBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter);
  // Forgets withdrawn accept and open waits (and the handles they hold).
  void DropCancelledStreamWaits(uint64_t conn_id);
  void CloseConnection(uint64_t conn_id, uint64_t code, std::string reason);
  void DropConnectionHandle(uint64_t conn_id);
  void Write(uint64_t conn_id, int64_t stream_id, std::span<const uint8_t> bytes,
             Waiter<Completion<size_t>> waiter);
  void Finish(uint64_t conn_id, int64_t stream_id);
  void Reset(uint64_t conn_id, int64_t stream_id, uint64_t code);
  void Read(uint64_t conn_id, int64_t stream_id, std::span<uint8_t> into,
            Waiter<Completion<size_t>> waiter);
  void Stop(uint64_t conn_id, int64_t stream_id, uint64_t code);
  void ReleaseSend(uint64_t conn_id, int64_t stream_id);
  void ReleaseRecv(uint64_t conn_id, int64_t stream_id);

  // Starts closing every connection (see Endpoint::close): new attempts are
  // refused, and each open connection closes once its data in flight is
  // acknowledged (Lingering() until then).
  void BeginShutdown();
  bool Lingering() const;
  // Closes everything that is left. Afterwards every operation fails with
  // kEndpointClosed.
  void Shutdown();
  bool shut_down() const { return shut_down_; }

  uint64_t NewId() { return next_id_++; }

  struct Conn;
  struct Stream;
  struct PendingIncoming;

 private:
  friend struct Callbacks;

  Conn* FindConn(uint64_t id);
  Stream* FindStream(Conn& c, int64_t stream_id);
  void HandleUnknown(size_t socket, const sockaddr* from, socklen_t from_len, const uint8_t* data,
                     size_t len, const ngtcp2_version_cid& vc);
  void SendStateless(size_t socket, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                     ngtcp2_ssize n);
  void RefuseInitial(size_t socket, const sockaddr* to, socklen_t to_len, uint32_t version,
                     const ngtcp2_cid& client_scid, const ngtcp2_cid& client_dcid, uint64_t code);
  Conn* NewConn(uint64_t id, bool server, size_t socket, const sockaddr* remote, socklen_t remote_len);
  bool StartServer(Conn& c, PendingIncoming& in);
  void ReadPacket(Conn& c, const sockaddr* from, socklen_t from_len, const uint8_t* data, size_t len);
  void AfterEvent(Conn& c);
  void WriteConn(Conn& c);
  void SendPackets(Conn& c, const uint8_t* data, size_t len, size_t segment);
  void HandleLibError(Conn& c, int rv);
  // An application close: at once, or lingering while data is in flight.
  void Close(Conn& c, uint64_t code, std::string reason, Error error);
  void StartClosing(Conn& c, const ngtcp2_connection_close_error& ccerr, Error error);
  bool HasDataInFlight(Conn& c);
  // Nothing is in flight, and what the streams still hold waits only for
  // the peer's flow-control credit (see Limits::kCloseUnread): since when
  // the peer has owed it without progress, the latest of its streams'.
  std::optional<ngtcp2_tstamp> HeldOnlyByCredit(Conn& c);
  void SendCloseCopy(Conn& c);
  // Sends a lingering connection's close once nothing is in flight or its
  // deadline has passed.
  void MaybeEndLinger(Conn& c, ngtcp2_tstamp now);
  void EndConn(Conn& c, Error error);  // fails everything waiting on it
  void FreeQuicState(Conn& c);
  void MaybeErase(uint64_t conn_id);
  void OnHandshakeDone(Conn& c);
  void DeliverHandshake(Conn& c);
  void ServiceStream(Conn& c, Stream& s);
  void ServiceAccepts(Conn& c);
  void ServiceOpens(Conn& c);
  // What both stream queues do with their front waiter before looking for a
  // stream: one cancelled is dropped, and with the connection failed it is
  // given the error. True when the front waiter went.
  bool SettleWithoutStream(Conn& c, std::deque<Waiter<Completion<BiStream>>>& waiters);
  void MaybeFreeStream(Conn& c, int64_t stream_id);
  void QueueSend(Conn& c, Stream& s);
  std::shared_ptr<ConnectionShared> HandleFor(Conn& c);
  BiStream MakeStreams(Conn& c, Stream& s);
  void RegisterCid(Conn& c, const ngtcp2_cid& cid);
  void UnregisterCid(const ngtcp2_cid& cid);
  // The attempt behind `c` has proven its address (or ended): it no longer
  // counts against unvalidated_attempt_limit.
  void EndUnvalidated(Conn& c);
  void Ready(std::move_only_function<void()> completion) {
    ready_.push_back(std::move(completion));
  }

  CoreConfig config_;
  std::unique_ptr<TlsIdentity> identity_;
  std::vector<SocketSlot> sockets_;
  Transmit transmit_;
  // Packets of one connection's write pass, sent together.
  std::vector<uint8_t> tx_batch_;
  std::weak_ptr<EndpointShared> shared_;
  std::array<uint8_t, 32> token_secret_;
  std::array<uint8_t, 32> reset_secret_;
  ngtcp2_callbacks callbacks_{};

  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, uint64_t> cids_;  // connection id bytes -> conn id
  std::unordered_map<uint64_t, std::unique_ptr<PendingIncoming>> incoming_;
  std::unordered_map<std::string, uint64_t> incoming_by_dcid_;
  std::deque<uint64_t> untaken_;  // attempts not yet handed out
  size_t unvalidated_ = 0;        // attempts held whose address is unproven
  std::deque<Waiter<Completion<std::optional<Incoming>>>> incoming_waiters_;
  std::vector<uint64_t> dirty_;
  std::vector<std::move_only_function<void()>> ready_;
  bool closing_ = false;  // BeginShutdown ran
  bool shut_down_ = false;
};

}  // namespace quic::internal
