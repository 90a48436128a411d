// Blocking adapters over the two halves of a bidirectional QUIC stream, so
// that the synchronous serve loop, IPC reader and IPC writer can run a
// logical stream from a thread of their own, and what they tell admission
// of it (StreamReport).
//
// Every call is one stream operation, without buffering, and blocks the
// calling thread until the first of:
//   - the operation completes (a read that receives a single byte does);
//   - the stream's token is cancelled (a stream told to give way has it
//     cancelled): "TAZU Iroh transport cancelled", kind kCancelled (final:
//     the caller gives up, never retries);
//   - the stream's deadline passes (StreamReport::Deadline: the admission
//     policy's, asked again when it passes since progress may have moved
//     it): the adapter cancels the token, so every later call on either
//     half fails at once, and fails with kind kTimedOut and "TAZU Iroh RPC
//     deadline elapsed"; but when it is the request's own bound
//     (its head's or its whole time) that passed, the token is left as it
//     is and the read fails with kind kTimedOut and the refusal of
//     wire/request_limits.h, which the serve loop answers in band before
//     the stream ends.
// A failure of the stream itself (a reset by the peer, a lost connection)
// fails with kind kOther and the stream's text. A read that starts when the
// stream's first request is already overdue cancels the token and fails
// with kTimedOut and "TAZU Iroh first request deadline elapsed" without
// touching the stream.
//
// The phases reported: a read's wait is kAwaitingRequest while the serve
// loop is between requests (BetweenRequests) and nothing of the next one
// has arrived, else kReceivingRequest; a write's wait is kSendingAnswer;
// the time between the adapters' calls is kInCall. Bytes read and taken are
// reported as they move. Nothing is inferred from the bytes themselves.
//
// The adapters never finish, stop or reset the stream; the stream task does,
// through stream(). Both halves of a stream are used by one thread, one call
// at a time, and never from a thread that completions run on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "quic/connection.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc_iroh/deadline.h"

namespace tazu_rpc_iroh {

inline constexpr std::string_view kRpcDeadlineElapsed = "TAZU Iroh RPC deadline elapsed";
inline constexpr std::string_view kFirstRequestDeadlineElapsed = "TAZU Iroh first request deadline elapsed";
inline constexpr std::string_view kTransportCancelled = "TAZU Iroh transport cancelled";

// A logical stream's places: the server-wide one and its connection's, which
// hear the same reports. The place of the server-wide set decides the
// stream's deadline (both sets judge streams by the same rules). Shared by
// the stream's two adapters and its task; reports come from the stream's
// own thread, readings from anywhere, and a torn-down task gives the places
// back while its job may still report (a lock, uncontended but for that
// moment, keeps them apart; once given back, reports go nowhere and there
// is no deadline).
class StreamReport {
 public:
  // `address`: its place in its address's share, on the server-wide
  // place's track (Places::JoinAlongside), when it has one.
  StreamReport(tazu_rpc::admission::Place server_wide, tazu_rpc::admission::Place connection,
               tazu_rpc::admission::Now now, tazu_rpc::admission::Place address = {});

  void Enter(tazu_rpc::admission::Phase phase);
  void Moved(tazu_rpc::admission::Direction direction, uint64_t bytes);
  // The stream's first bytes wait in the transport until its job first
  // reads: until then the server, not the peer, is behind.
  void SetBuffered(bool buffered);
  // The first bytes of a request came (its head still to come when
  // `head`), and its head came whole (admission/connection_track.h).
  void BeganRequest(bool head);
  void HeadArrived();
  // The request declared `bytes` more to come.
  void ExpectFromPeer(uint64_t bytes);
  // The bound of its own the request passed, when a wait ended for it.
  std::optional<tazu_rpc::admission::PassedRequestBound> request_bound_passed() const;

  std::optional<Clock::time_point> Deadline() const;
  // The last phase reported (kept once the places are given back).
  tazu_rpc::admission::Phase phase() const;
  bool answered() const;
  // Told to give way by any of its sets.
  bool given_way() const;
  // The server-wide place's reports (for tests; valid while it is held).
  const tazu_rpc::admission::ConnectionTrack& track() const { return server_wide_.track(); }
  Clock::time_point now() const { return now_(); }
  // How long its server-wide set lets a unit go without progress before it
  // is stalled (kept once the places are given back).
  tazu_rpc::admission::Duration stall_after() const { return stall_after_; }
  // Gives the places back (the connection's first).
  void Leave();

 private:
  mutable std::mutex mu_;
  tazu_rpc::admission::Place server_wide_;
  tazu_rpc::admission::Place connection_;
  tazu_rpc::admission::Place address_;
  tazu_rpc::admission::Phase last_phase_ = tazu_rpc::admission::Phase::kClosing;
  tazu_rpc::admission::Now now_;
  tazu_rpc::admission::Duration stall_after_;
};

// Without a report (a client's own side of a stream) an adapter reports
// nothing and its waits have no deadline.
class BlockingRecv final : public tazu_rpc::wire::ByteSource {
 public:
  BlockingRecv(quic::RecvStream stream, std::shared_ptr<StreamReport> report,
               tazu_rpc::runtime::CancellationToken token);

  // Bytes placed at the start of `buffer`, or 0 at the end of the peer's
  // stream.
  std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override;
  void BetweenRequests(bool between) override;
  void HeadRead() override;
  void BodyAhead(uint64_t bytes) override;

  // While nothing else reads the stream (its call waits for its answer):
  // reads ahead what the peer sends, for the next Read to take first, so
  // that `gone` runs (on the endpoint's thread) once the stream is reset or
  // its connection ends. A peer that finishes its sending still reads, and
  // is not gone. At most kWatchAhead bytes are read ahead; the watch lasts
  // while the holder does, and `gone` never runs after its release.
  static constexpr size_t kWatchAhead = 64 * 1024;
  std::shared_ptr<void> WatchEnd(std::function<void()> gone);

  quic::RecvStream& stream() { return stream_; }

 private:
  struct Ahead;
  // What the watch read ahead; the next Read takes it first.
  std::shared_ptr<Ahead> ahead_;
  quic::RecvStream stream_;
  std::shared_ptr<StreamReport> report_;
  tazu_rpc::runtime::CancellationToken token_;
  // Where the serve loop stands: between requests, and whether bytes of
  // the next one have come since it said so.
  bool between_ = false;
  bool next_begun_ = false;
};

class BlockingSend final : public tazu_rpc::wire::ByteSink {
 public:
  BlockingSend(quic::SendStream stream, std::shared_ptr<StreamReport> report,
               tazu_rpc::runtime::CancellationToken token);

  // How many of `bytes` the stream took (at least one of a non-empty span).
  // A non-empty write enters kSendingAnswer before anything else, so a
  // write that then fails has answered too.
  std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override;
  // Taken bytes are already on their way: succeeds at once unless the token
  // is cancelled, whatever credit the peer grants.
  std::expected<void, tazu_rpc::io::IoError> Flush() override;

  quic::SendStream& stream() { return stream_; }

 private:
  quic::SendStream stream_;
  std::shared_ptr<StreamReport> report_;
  tazu_rpc::runtime::CancellationToken token_;
};

}  // namespace tazu_rpc_iroh
