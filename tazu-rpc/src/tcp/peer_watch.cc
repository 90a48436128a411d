#include "tazu_rpc/tcp/peer_watch.h"

#include "wire/io_vectors.h"
#include "tazu_rpc/admission/cadence.h"
#include "tazu_rpc/admission/share_step.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

namespace tazu_rpc::tcp {

using admission::Phase;
using io::IoError;
using io::IoErrorKind;

std::expected<std::shared_ptr<PeerWatch>, IoError> PeerWatch::New(int socket_fd) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(IoError::FromErrno(errno));
  return std::shared_ptr<PeerWatch>(new PeerWatch(socket_fd, wake));
}

PeerWatch::~PeerWatch() {
  // The places first: the listener's refresh reads this watch under the
  // admission lock until they are given back.
  share_.Leave();
  place_.Leave();
  close(wake_);
}

void PeerWatch::Attach(admission::Place place, std::shared_ptr<server::ConnectionHolds> holds,
                       Clock::duration recheck) {
  place_ = std::move(place);
  holds_ = std::move(holds);
  recheck_ = std::max<Clock::duration>(recheck, std::chrono::milliseconds(1));
}

PeerWatchEnd PeerWatch::WhyElapsed() const {
  const admission::ConnectionTrack& t = track();
  switch (t.phase()) {
    case Phase::kHandshake: return PeerWatchEnd::kHandshake;
    case Phase::kAwaitingRequest: return t.answered() ? PeerWatchEnd::kIdle : PeerWatchEnd::kFirstRequest;
    case Phase::kReceivingRequest:
      return place_.request_bound_passed() ? PeerWatchEnd::kRequestTimedOut
                                           : PeerWatchEnd::kRequestStalled;
    case Phase::kSendingAnswer: return PeerWatchEnd::kAnswerStalled;
    default: return PeerWatchEnd::kNone;
  }
}

void PeerWatch::SetEnded(PeerWatchEnd why) {
  PeerWatchEnd none = PeerWatchEnd::kNone;
  ended_.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

std::expected<PeerWatch::Waited, IoError> PeerWatch::Wait(int fd, short events) {
  while (true) {
    if (woken()) return Waited::kWoken;
    admission::ConnectionTrack& t = track();
    if (holds_ && t.phase() == Phase::kAwaitingRequest) t.SetExempt(Exempt());
    std::optional<admission::TimePoint> until = place_.Deadline();
    Clock::duration left = recheck_;
    if (until) {
      Clock::time_point now = Clock::now();
      if (now >= *until && (events & POLLOUT) != 0) {
        // The deadline of an answer moves with what the peer took.
        ReportAcknowledged(t);
        until = place_.Deadline();
        now = Clock::now();
      }
      if (!until || now >= *until) {
        if (until) {
          SetEnded(WhyElapsed());
          return Waited::kElapsed;
        }
        continue;
      }
      left = *until - now;
    }
    pollfd polled[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    waiting_.store(true, std::memory_order_release);
    const int ready = poll(polled, 2, static_cast<int>(std::clamp<int64_t>(millis, 1, 1 << 30)));
    waiting_.store(false, std::memory_order_release);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::FromErrno(errno));
    }
    // Bytes that came with the wake are taken: a request that arrived as
    // the connection was chosen is served; the next wait ends.
    if (polled[0].revents != 0) return Waited::kReady;
    if (polled[1].revents != 0) return Waited::kWoken;
    if ((events & POLLOUT) != 0) ReportAcknowledged(t);
  }
}

std::expected<void, IoError> PeerWatch::SendAll(int fd, std::span<const std::span<const uint8_t>> pieces) {
  wire::IoVectors vectors(pieces);
  while (!vectors.done()) {
    msghdr message{};
    message.msg_iov = vectors.next();
    message.msg_iovlen = vectors.next_count(IOV_MAX);
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::FromErrno(errno));
      // The peer must take what is queued before more fits.
      const Phase phase = track().phase();
      if (phase != Phase::kHandshake && phase != Phase::kSendingAnswer) Enter(Phase::kSendingAnswer);
      auto waited = Wait(fd, POLLOUT);
      if (!waited) return std::unexpected(waited.error());
      if (*waited == Waited::kWoken)
        return std::unexpected(IoError(IoErrorKind::kBrokenPipe, "TCP connection given way"));
      if (*waited == Waited::kElapsed) {
        return std::unexpected(IoError(IoErrorKind::kTimedOut, "TCP peer stopped taking its answer"));
      }
      continue;
    }
    if (n == 0)
      return std::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    vectors.Advance(static_cast<size_t>(n));
  }
  return {};
}

void PeerWatch::ReportAcknowledged(admission::ConnectionTrack& t) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
  const uint64_t acked = info.tcpi_bytes_acked;
  // Acknowledgements of the handshake are its own progress, reported as it
  // turns; they only set where an answer's count starts.
  const bool answering = t.phase() != Phase::kHandshake;
  uint64_t seen = acknowledged_.load(std::memory_order_relaxed);
  while (acked > seen) {
    if (acknowledged_.compare_exchange_weak(seen, acked, std::memory_order_relaxed)) {
      if (answering) t.Moved(admission::Direction::kToPeer, acked - seen, Clock::now());
      return;
    }
  }
}

void PeerWatch::Refresh(admission::ConnectionTrack& t) {
  const Phase phase = t.phase();
  // Request bytes unread in the socket mean the server is behind, unless it
  // waits for the peer to take an answer: a peer that sent its input ahead
  // and does not read is still the one holding the connection up. Unknown
  // counts as bytes waiting: the connection is spared.
  // In a handshake, a thread outside its wait for the peer is the server's
  // own work on the peer's flight (its keys, on a loaded machine): spared,
  // as bytes waiting are.
  int unread = 0;
  const bool handshake_work = phase == Phase::kHandshake && !waiting_.load(std::memory_order_acquire);
  t.SetBuffered(handshake_work ||
                (phase != Phase::kSendingAnswer && (ioctl(socket_, FIONREAD, &unread) != 0 || unread > 0)));
  if (phase == Phase::kSendingAnswer) ReportAcknowledged(t);
  if (holds_ && phase == Phase::kAwaitingRequest) t.SetExempt(Exempt());
}

void PeerWatch::SetIdentified(bool identified) {
  identified_.store(identified, std::memory_order_release);
}

bool PeerWatch::MoveToShare(admission::Places& share, bool identity,
                            const std::function<admission::Places::GiveWay()>& give_way,
                            const admission::Places::Refresh& refresh) {
  if (!place_) return true;
  const admission::TimePoint since = share.now();
  while (true) {
    if (woken()) return false;
    admission::ShareTurn turn = admission::TryShare(share, place_, give_way, refresh, since);
    if (turn.place) {
      share_ = std::move(*turn.place);
      return true;
    }
    if (identity) return true;
    if (turn.refused) return false;
    pollfd wake{wake_, POLLIN, 0};
    const auto millis =
        std::chrono::ceil<std::chrono::milliseconds>(admission::kPassWhileWaiting).count();
    if (poll(&wake, 1, static_cast<int>(millis)) < 0 && errno != EINTR) return false;
  }
}

bool PeerWatch::Exempt() const {
  // A caller without a configured identity may come again as often as it
  // likes, with as many sessions as its share allows: its connection idles
  // like any other, and its sessions end with it.
  return identified_.load(std::memory_order_acquire) && holds_->any();
}

void PeerWatch::GiveWay() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  SetEnded(PeerWatchEnd::kGaveWay);
  woken_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void PeerWatch::Close() {
  share_.Leave();
  place_.Leave();
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace tazu_rpc::tcp
