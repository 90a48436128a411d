#include "tazu_rpc_iroh/accept_loop.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "connection_line.h"
#include "mailbox.h"
#include "tazu_rpc/admission/cadence.h"
#include "tazu_rpc/server/connection_holds.h"
#include "tazu_rpc_iroh/lifecycle_guard.h"
#include "tazu_rpc_iroh/reporting.h"
#include "tazu_rpc_iroh/server.h"
#include "tazu_rpc_iroh/stream_task.h"
#include "waiting_attempts.h"

namespace tazu_rpc_iroh {

namespace {

using tazu_rpc::runtime::CancellationToken;
using tazu_rpc::runtime::CancelRegistration;

// How often a shutting-down loop looks for streams that have come to wait
// on their peer since it last did (admission/cadence.h).
constexpr auto kShutdownLookAgain = tazu_rpc::admission::kStreamPassWhileStopping;
// How often a loop with attempts waiting for a handshake place looks again,
// when no event comes first: a handshake gives its place back without
// waking the loop, and handshakes stall, and waits run out, with none
// (admission/cadence.h).
constexpr auto kWaitingLookAgain = tazu_rpc::admission::kPassWhileWaiting;

// --- The connection task --------------------------------------------------

struct Handshaken {
  quic::Result<quic::Connection> connection;
};
struct StreamOpened {
  quic::Result<quic::BiStream> stream;
  // The connection still held its place as the stream came (see
  // ConnectionUnit::StreamArrived).
  bool placed = true;
};
// The connection gave its place to a newcomer.
struct Displaced {};
// The handshake gave its place to a new attempt.
struct HandshakeDisplaced {};
// The connection has come first in the line for a connection place.
struct FirstInLine {};
struct StreamEnded {
  uint64_t id;
  TaskOutcome outcome;
};
struct TokenCancelled {};
struct Aborted {};
using ConnectionEvent = std::variant<Handshaken, StreamOpened, StreamEnded, TokenCancelled, Aborted,
                                     Displaced, HandshakeDisplaced, FirstInLine>;
using ConnectionMailbox = detail::Mailbox<ConnectionEvent>;

namespace admission = tazu_rpc::admission;

// A handshake's place, and its place in its address's share on the same
// track, reported to from the endpoint's I/O thread (its datagrams) and
// given back by the task once the handshake is over.
class HandshakeUnit {
 public:
  HandshakeUnit(admission::Place place, admission::Place share)
      : place_(std::move(place)), share_(std::move(share)) {}

  void Moved(bool from_peer, size_t bytes, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (place_)
      place_.track().Moved(from_peer ? admission::Direction::kFromPeer : admission::Direction::kToPeer,
                           bytes, now);
  }
  std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return place_.Deadline();
  }
  // The handshake is done and the connection waits for a connection place:
  // it waits on the server, not on its peer, so it never gives way to a
  // new attempt meanwhile.
  void AwaitPlace(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (place_) place_.track().Enter(admission::Phase::kInCall, now);
  }
  void Leave() {
    admission::Place place, share;
    {
      std::lock_guard lock(mu_);
      share = std::move(share_);
      place = std::move(place_);
    }
  }

 private:
  mutable std::mutex mu_;
  admission::Place place_;
  admission::Place share_;
};

// A connection's place and its open streams. A stream arriving puts the
// connection in a call at once, on the endpoint's thread, so that a
// newcomer cannot take the place between the stream's arrival and the
// task's waking; the connection idles again when its last stream has gone.
class ConnectionUnit {
 public:
  // `share`: its place in its address's share, on the same track, while its
  // caller has no configured identity.
  ConnectionUnit(admission::Place place, admission::Place share)
      : place_(std::move(place)), share_(std::move(share)) {}

  // False when the connection was told to give way before the stream came.
  bool StreamArrived(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!place_ || place_.given_way() || share_.given_way()) return false;
    ++open_;
    place_.track().Enter(admission::Phase::kInCall, now);
    return true;
  }
  void StreamGone(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!place_ || open_ == 0 || --open_ > 0) return;
    // It has had its answers: awaiting a next stream is idle from now.
    place_.track().Enter(admission::Phase::kSendingAnswer, now);
    place_.track().Enter(admission::Phase::kAwaitingRequest, now);
  }
  std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return place_.Deadline();
  }

 private:
  mutable std::mutex mu_;
  admission::Place place_;
  admission::Place share_;
  size_t open_ = 0;
};

IrohResult<void> Failed(IrohAdapterError error) { return std::unexpected(std::move(error)); }

// The connection's stream tasks. Dropping the set aborts those still
// running, as tearing the connection task down does.
class StreamTasks {
 public:
  StreamTasks() = default;
  StreamTasks(const StreamTasks&) = delete;
  StreamTasks& operator=(const StreamTasks&) = delete;
  ~StreamTasks() { abort_all(); }

  uint64_t next_id() { return next_id_++; }
  void add(uint64_t id, StreamTaskHandle handle) { tasks_.emplace(id, std::move(handle)); }
  // Forgets an ended task; false when it was not (or no longer) in the set.
  bool remove(uint64_t id) { return tasks_.erase(id) > 0; }
  bool empty() const { return tasks_.empty(); }
  void abort_all() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& [id, task] : tasks) task.abort();
  }

 private:
  uint64_t next_id_ = 0;
  std::map<uint64_t, StreamTaskHandle> tasks_;
};

class ConnectionTask {
 public:
  ConnectionTask(tazu_rpc::runtime::Runtime& runtime, IrohServer server,
                 detail::ConnectionLine& line, std::shared_ptr<ConnectionMailbox> mailbox,
                 std::shared_ptr<HandshakeUnit> handshake, quic::Result<quic::Connecting> connecting,
                 CancellationToken token, CancellationToken abort)
      : runtime_(runtime),
        server_(std::move(server)),
        line_(line),
        handshake_(std::move(handshake)),
        connecting_(std::move(connecting)),
        token_(std::move(token)),
        abort_(std::move(abort)),
        mailbox_(std::move(mailbox)) {}

  TaskOutcome Run() {
    // Registered before anything waits; undone (on return) before the
    // mailbox could go.
    CancelRegistration cancelled =
        token_.on_cancel([mailbox = mailbox_] { mailbox->post(TokenCancelled{}); });
    CancelRegistration aborted = abort_.on_cancel([mailbox = mailbox_] { mailbox->post(Aborted{}); });
    bool was_aborted = false;
    IrohResult<void> result = Serve(was_aborted);
    if (was_aborted) return TaskAborted{};
    return result;
  }

 private:
  // Everything up to the end of the connection; `aborted` is set when the
  // task was torn down (its result then means nothing).
  IrohResult<void> Serve(bool& aborted) {
    IrohAdmission& admission = server_.admission();
    auto now = [&admission] { return admission.handshakes().now(); };
    auto& connecting = connecting_;
    if (!connecting)
      return Failed(IrohAdapterError::Iroh(kAcceptHandshake, connecting.error().message()));
    quic::Connection connection;
    {
      quic::Operation handshake =
          connecting->handshake([mailbox = mailbox_](quic::Result<quic::Connection> r) {
            mailbox->post(Handshaken{std::move(r)});
          });
      // A whole-phase deadline: the handshake's progress decides only who
      // gives way at the bound.
      const std::optional<Clock::time_point> deadline = handshake_->Deadline();
      for (;;) {
        auto event = mailbox_->next(deadline);
        if (!event) {
          handshake.cancel();
          return Failed(IrohAdapterError::Timeout(kHandshake));
        }
        if (std::holds_alternative<Aborted>(*event)) {
          handshake.cancel();
          return Abort(aborted);
        }
        if (std::holds_alternative<TokenCancelled>(*event)) {
          handshake.cancel();
          return Failed(IrohAdapterError::Cancelled(kHandshake));
        }
        if (std::holds_alternative<HandshakeDisplaced>(*event)) {
          handshake.cancel();
          return Failed(IrohAdapterError::Saturated(kHandshakeAdmission));
        }
        if (auto* done = std::get_if<Handshaken>(&*event)) {
          if (!done->connection) {
            return Failed(IrohAdapterError::Iroh(kCompleteHandshake, done->connection.error().message()));
          }
          connection = std::move(*done->connection);
          break;
        }
      }
    }
    // Kept until the connection has its place (connection_line.h).
    handshake_->AwaitPlace(now());

    // Only a peer that would be served takes a place: the per-endpoint
    // limit, the identity policy and the lifecycle hook come first, so a
    // refused peer never makes an admitted connection give way.
    const std::array<uint8_t, 32> remote_id = connection.remote_id().bytes();
    auto endpoint_permit = admission.try_endpoint(remote_id);
    if (!endpoint_permit) return Failed(endpoint_permit.error());
    auto identity = server_.connection_context(remote_id);
    if (!identity) {
      return Failed(
          IrohAdapterError::Authentication(std::move(identity).error(), connection.remote_id().ToHex()));
    }
    // What the services open for the connection's calls (a session) keeps
    // it from giving way while it idles.
    auto holds = std::make_shared<tazu_rpc::server::ConnectionHolds>();
    identity->holds = holds;
    const std::shared_ptr<IrohConnectionLifecycle>& lifecycle = server_.options().lifecycle;
    if (lifecycle) {
      auto opened = lifecycle->opened(*identity);
      if (!opened) {
        return Failed(IrohAdapterError::Authentication(redacted_policy_error(std::move(opened).error())));
      }
    }
    ConnectionLifecycleGuard guard(*identity, lifecycle);

    // A flood of callers nobody configured (any key may come, as often as it
    // likes) must not cost a configured caller its place.
    const admission::Standing standing =
        lifecycle ? lifecycle->standing(*identity) : DefaultStanding(*identity);
    // A caller without a configured identity first takes a place in its
    // address's share: at the share, one of its address's own connections
    // that may give way does so at once, or it waits for one, and is
    // refused in time. It waits on the server meanwhile, and then in line
    // (a unit in a call is never chosen); it awaits its first stream once
    // placed. A caller with one takes a place in its identity's share (the
    // principal it authenticated as, else its key) when that has room, or
    // one of its identity's connections gives way at once; else it holds
    // no share, as the connections of its other clients may be what holds
    // it.
    const bool unidentified = standing == admission::Standing::kUnidentified;
    const tazu_rpc::net::IpAddress address = AddressOf(connection.remote_address());
    const auto share_of = [&](tazu_rpc::admission::AddressShares& shares) {
      if (unidentified) return shares.For(address);
      if (identity->auth.authenticated)
        return shares.ForIdentity(identity->auth.domain, identity->auth.principal);
      return shares.ForIdentity(kPeerKeyShareDomain, connection.remote_id().ToHex());
    };
    std::optional<admission::Place> shared;
    if (!unidentified) {
      shared = share_of(admission.connection_shares())
                   ->TryJoin(
                       admission::Phase::kInCall,
                       [mailbox = mailbox_](admission::GiveWayClass why) {
                         if (why != admission::GiveWayClass::kShutdown) mailbox->post(Displaced{});
                       },
                       {}, standing);
    } else {
      const std::shared_ptr<admission::Places> share = share_of(admission.connection_shares());
      const admission::TimePoint since = now();
      for (;;) {
        if (auto gone = connection.close_reason())
          return Failed(IrohAdapterError::Iroh(kAcceptFirstStream, gone->message()));
        shared = share->TryJoin(
            admission::Phase::kInCall,
            [mailbox = mailbox_](admission::GiveWayClass why) {
              if (why != admission::GiveWayClass::kShutdown) mailbox->post(Displaced{});
            },
            {}, standing);
        if (shared) break;
        if (admission::Elapsed(now(), since) >= share->rules().shedding.refuse_after)
          return Failed(IrohAdapterError::Saturated(kAddressConnectionAdmission));
        auto event = mailbox_->next(Clock::now() + kWaitingLookAgain);
        if (!event) continue;
        if (std::holds_alternative<Aborted>(*event)) return Abort(aborted);
        if (std::holds_alternative<TokenCancelled>(*event))
          return Failed(IrohAdapterError::Cancelled(kConnectionAdmission));
      }
    }
    std::optional<admission::Place> placed;
    {
      detail::ConnectionLine::Ticket ticket =
          line_.Join(standing, [mailbox = mailbox_] { mailbox->post(FirstInLine{}); });
      for (;;) {
        // A peer that went away while it waited takes nobody's place.
        if (auto gone = connection.close_reason())
          return Failed(IrohAdapterError::Iroh(kAcceptFirstStream, gone->message()));
        detail::ConnectionLine::Turn turn = ticket.Try(
            admission::Phase::kAwaitingRequest,
            [mailbox = mailbox_](admission::GiveWayClass why) {
              // At shutdown the connection's token ends it as usual.
              if (why != admission::GiveWayClass::kShutdown) mailbox->post(Displaced{});
            },
            // Only a caller with a configured identity is spared for its
            // sessions: any key may come again, and its sessions end
            // with its connection.
            [holds, standing](admission::ConnectionTrack& track) {
              track.SetExempt(standing == admission::Standing::kIdentified && holds->any());
            },
            shared ? &*shared : nullptr);
        if (turn.place) {
          placed = std::move(turn.place);
          break;
        }
        if (turn.refused) return Failed(IrohAdapterError::Saturated(kConnectionAdmission));
        // Places come due with time: the first in line looks again now and
        // then, the others when they come first.
        auto event = mailbox_->next(Clock::now() + kWaitingLookAgain);
        if (!event) continue;
        if (std::holds_alternative<Aborted>(*event)) return Abort(aborted);
        if (std::holds_alternative<TokenCancelled>(*event))
          return Failed(IrohAdapterError::Cancelled(kConnectionAdmission));
      }
    }
    handshake_->Leave();
    if (shared) placed->track().Enter(admission::Phase::kAwaitingRequest, now());
    // The task alone owns it; the accepts' completions look at it while
    // the task is there.
    auto unit = std::make_shared<ConnectionUnit>(std::move(*placed),
                                                 shared ? std::move(*shared) : admission::Place());
    // Its streams count in its share of them, when it holds one.
    std::shared_ptr<admission::Places> address_streams = shared ? share_of(admission.stream_shares())
                                                                : nullptr;

    std::shared_ptr<admission::Places> stream_places = admission.ConnectionStreams();
    CancellationToken streams_token;
    StreamTasks streams;
    // A torn-down task leaves nothing running longer than it must: its
    // detached stream jobs stop at their next wait.
    struct CancelOnExit {
      CancellationToken& token;
      bool armed = true;
      ~CancelOnExit() {
        if (armed) token.cancel();
      }
    } cancel_streams_on_abort{streams_token};

    auto accept_next = [&] {
      return connection.accept_bi([mailbox = mailbox_, weak_unit = std::weak_ptr<ConnectionUnit>(unit),
                                   set = &admission.connections()](quic::Result<quic::BiStream> r) {
        bool placed = false;
        if (auto held = weak_unit.lock(); held && r.has_value()) placed = held->StreamArrived(set->now());
        mailbox->post(StreamOpened{std::move(r), placed});
      });
    };
    auto admit = [&](quic::BiStream stream) {
      auto admitted = server_.admit_stream(std::move(stream.send), std::move(stream.recv),
                                           *stream_places, *identity, token_, streams_token.child(),
                                           standing, address_streams.get());
      if (!admitted) {
        unit->StreamGone(now());
        return;
      }
      admitted->caller = unidentified ? admission::CallerKey::Address(address)
                                      : admission::CallerKey::Principal(identity->auth.domain + '\0' +
                                                                        identity->auth.principal);
      const uint64_t id = streams.next_id();
      streams.add(id, spawn_stream_task(runtime_, server_, std::move(*admitted),
                                        [mailbox = mailbox_, id](TaskOutcome outcome) {
                                          mailbox->post(StreamEnded{id, std::move(outcome)});
                                        }));
    };
    auto collect = [&](StreamEnded& ended) {
      if (!streams.remove(ended.id)) return;
      unit->StreamGone(now());
      report_stream_result(std::move(ended.outcome), server_.bursts(), Clock::now());
    };
    // Given way: closed with the displacement's code, its streams (a race
    // at most: an idle connection has none) going with it.
    auto displaced = [&](quic::Operation& accepting) {
      accepting.cancel();
      streams_token.cancel();
      connection.close(0, "");
      return Failed(IrohAdapterError::Saturated(kConnectionAdmission));
    };

    // The first stream, within its time limit, unless a newcomer takes the
    // connection's place first.
    {
      quic::Operation accepting = accept_next();
      const std::optional<Clock::time_point> deadline = unit->Deadline();
      for (;;) {
        auto event = mailbox_->next(deadline);
        if (!event) {
          accepting.cancel();
          return Failed(IrohAdapterError::Timeout(kFirstStreamOpen));
        }
        if (std::holds_alternative<Aborted>(*event)) {
          accepting.cancel();
          return Abort(aborted);
        }
        if (std::holds_alternative<TokenCancelled>(*event)) {
          accepting.cancel();
          return Failed(IrohAdapterError::Cancelled(kFirstStreamOpen));
        }
        if (std::holds_alternative<Displaced>(*event)) return displaced(accepting);
        if (auto* opened = std::get_if<StreamOpened>(&*event)) {
          if (!opened->stream) {
            return Failed(IrohAdapterError::Iroh(kAcceptFirstStream, opened->stream.error().message()));
          }
          // The connection closes with the stream unserved.
          if (!opened->placed) return displaced(accepting);
          admit(std::move(*opened->stream));
          break;
        }
      }
    }

    // Serving, without a time limit on later streams: a peer that went away
    // makes accepting fail once the QUIC idle timeout passes. An idle
    // connection without a session may give its place to a newcomer.
    {
      quic::Operation accepting = accept_next();
      bool given_way = false;
      for (bool serving = true; serving;) {
        auto event = mailbox_->next(std::nullopt);
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, Aborted>) {
                accepting.cancel();
                aborted = true;
                serving = false;
              } else if constexpr (std::is_same_v<E, TokenCancelled>) {
                accepting.cancel();
                serving = false;
              } else if constexpr (std::is_same_v<E, StreamEnded>) {
                collect(e);
              } else if constexpr (std::is_same_v<E, Displaced>) {
                given_way = true;
                serving = false;
              } else if constexpr (std::is_same_v<E, HandshakeDisplaced> ||
                                   std::is_same_v<E, FirstInLine>) {
                // Too late to matter.
              } else if constexpr (std::is_same_v<E, StreamOpened>) {
                if (!e.stream) {
                  streams_token.cancel();
                  serving = false;
                  return;
                }
                if (!e.placed) {
                  given_way = true;
                  serving = false;
                  return;
                }
                admit(std::move(*e.stream));
                accepting = accept_next();
              }
            },
            *event);
      }
      if (aborted) return Abort(aborted);
      if (given_way) return displaced(accepting);
    }

    guard.close();

    // The drain.
    const auto deadline = DeadlineAfter(Clock::now(), server_.options().drain_timeout);
    while (!streams.empty()) {
      auto event = mailbox_->next(deadline);
      if (!event) break;
      if (std::holds_alternative<Aborted>(*event)) return Abort(aborted);
      // A stream accepted just as accepting was withdrawn is dropped here,
      // which finishes and stops it.
      if (auto* ended = std::get_if<StreamEnded>(&*event)) collect(*ended);
    }
    if (!streams.empty()) streams_token.cancel();
    connection.close(0, kTransportClosedReason);
    streams.abort_all();
    cancel_streams_on_abort.armed = false;
    return {};
  }

  IrohResult<void> Abort(bool& aborted) {
    aborted = true;
    return {};
  }

  tazu_rpc::runtime::Runtime& runtime_;
  IrohServer server_;
  detail::ConnectionLine& line_;
  std::shared_ptr<HandshakeUnit> handshake_;
  quic::Result<quic::Connecting> connecting_;
  CancellationToken token_;
  CancellationToken abort_;
  std::shared_ptr<ConnectionMailbox> mailbox_;
};

// --- The accept loop --------------------------------------------------------

struct IncomingArrived {
  quic::Result<std::optional<quic::Incoming>> incoming;
};
struct ConnectionEnded {
  uint64_t id;
  TaskOutcome outcome;
};
struct ShutdownRequested {};
using LoopEvent = std::variant<IncomingArrived, ConnectionEnded, ShutdownRequested, Aborted>;
using LoopMailbox = detail::Mailbox<LoopEvent>;

TaskOutcome RunConnectionTask(ConnectionTask& task) {
  try {
    return task.Run();
  } catch (...) {
    return TaskPanicked{std::current_exception()};
  }
}

}  // namespace

tazu_rpc::Result<void> IrohServer::serve(tazu_rpc::runtime::Runtime& runtime,
                                         std::shared_ptr<quic::Endpoint> endpoint,
                                         CancellationToken shutdown, CancellationToken abort) const {
  TAZU_RETURN_NOT_OK(options_.validate());
  auto mailbox = std::make_shared<LoopMailbox>();
  CancellationToken connections = shutdown.child();
  // Tears every connection task down at once.
  CancellationToken connection_abort;
  CancelRegistration on_shutdown =
      shutdown.on_cancel([mailbox] { mailbox->post(ShutdownRequested{}); });
  CancelRegistration on_abort = abort.on_cancel([mailbox] { mailbox->post(Aborted{}); });

  std::map<uint64_t, std::thread> tasks;
  uint64_t next_id = 0;
  bool aborted = false;
  // A flood of peers ends (or is refused) one connection or stream after
  // another: its events go out once per burst.
  EventBursts& bursts = *bursts_;
  auto ended = [&](ConnectionEnded& e) {
    auto task = tasks.find(e.id);
    if (task == tasks.end()) return;
    task->second.join();  // the task has posted its outcome as its last act
    tasks.erase(task);
    if (!aborted) report_connection_result(std::move(e.outcome), bursts, Clock::now());
  };
  tazu_rpc::admission::Places& handshakes = admission_->handshakes();
  // Connections waiting for a connection place; every task has ended
  // before it goes.
  detail::ConnectionLine connection_line(admission_->connections());
  // Called with a place free (WaitingAttempts hands attempts out only then).
  auto start = [&](quic::Incoming incoming, std::shared_ptr<tazu_rpc::admission::Places> share) {
    auto task_mailbox = std::make_shared<ConnectionMailbox>();
    auto displaced = [task_mailbox](tazu_rpc::admission::GiveWayClass why) {
      if (why != tazu_rpc::admission::GiveWayClass::kShutdown)
        task_mailbox->post(HandshakeDisplaced{});
    };
    tazu_rpc::admission::Place place = handshakes.Join(tazu_rpc::admission::Phase::kHandshake, displaced);
    tazu_rpc::admission::Place shared = share->JoinAlongside(place, displaced);
    // The handshake starts here, not on the task's thread: the server's
    // first flight leaves at once, however long the thread takes to start,
    // and the handshake's datagrams are reported from the first.
    auto unit = std::make_shared<HandshakeUnit>(std::move(place), std::move(shared));
    auto connecting = incoming.accept([weak = std::weak_ptr<HandshakeUnit>(unit), &handshakes](bool from_peer,
                                                                                             size_t bytes) {
      if (auto held = weak.lock()) held->Moved(from_peer, bytes, handshakes.now());
    });
    const uint64_t id = next_id++;
    auto task = std::make_unique<ConnectionTask>(
        runtime, *this, connection_line, std::move(task_mailbox), std::move(unit),
        std::move(connecting), connections.child(), connection_abort);
    try {
      tasks.emplace(id, std::thread([task = std::move(task), mailbox, id]() mutable {
                      TaskOutcome outcome = RunConnectionTask(*task);
                      task.reset();
                      mailbox->post(ConnectionEnded{id, std::move(outcome)});
                    }));
    } catch (const std::system_error&) {
      // No thread for it: refused like an attempt beyond the handshake limit.
      report_handshake_rejected(IrohAdapterError::Saturated(kHandshakeAdmission), bursts, Clock::now());
    }
  };

  auto wait_incoming = [&] {
    return endpoint->next_incoming([mailbox](quic::Result<std::optional<quic::Incoming>> r) {
      mailbox->post(IncomingArrived{std::move(r)});
    });
  };
  // At the handshake bound an attempt waits for a place rather than being
  // refused at once (waiting_attempts.h).
  detail::WaitingAttempts waiting_attempts(handshakes, admission_->handshake_shares());
  quic::Operation waiting;
  bool taking = false;
  auto refused_own = [&] {
    report_handshake_rejected(IrohAdapterError::Saturated(kAddressHandshakeAdmission), bursts,
                              Clock::now());
  };
  auto pass = [&] {
    waiting_attempts.Pass(
        start,
        [&](quic::Incoming) {
          report_handshake_rejected(IrohAdapterError::Saturated(kHandshakeAdmission), bursts,
                                    Clock::now());
        },
        [&](quic::Incoming) { refused_own(); });
    admission_->set_waiting_handshakes(waiting_attempts.size());
    if (!taking && !waiting_attempts.full()) {
      waiting = wait_incoming();
      taking = true;
    }
  };
  // Refusals of the endpoint's own attempt queue happen only while it is
  // full, so attempts the loop has yet to take follow each: looking after
  // every event (and once more at a deadline, for the tail of a burst that
  // came within the interval) misses none. The tails of event bursts are
  // due at a deadline too.
  QueueRefusalReporter queue_refusals;
  auto look_again_at = [&]() -> std::optional<Clock::time_point> {
    const Clock::time_point now = Clock::now();
    const auto refusals = queue_refusals.observe(endpoint->queue_refusals(), now);
    // Connection tasks count stream events without waking the loop: their
    // tails are looked for at least once an interval.
    Clock::time_point due = bursts.flush_due(now).value_or(now + kBurstInterval);
    if (refusals) due = std::min(due, *refusals);
    if (!waiting_attempts.empty()) due = std::min(due, now + kWaitingLookAgain);
    return due;
  };
  std::optional<Clock::time_point> look_again;
  pass();
  for (bool accepting = true; accepting; look_again = look_again_at()) {
    auto event = mailbox->next(look_again);
    if (!event) {
      pass();
      continue;
    }
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ShutdownRequested>) {
            accepting = false;
          } else if constexpr (std::is_same_v<E, Aborted>) {
            aborted = true;
            accepting = false;
          } else if constexpr (std::is_same_v<E, ConnectionEnded>) {
            ended(e);
          } else if constexpr (std::is_same_v<E, IncomingArrived>) {
            taking = false;
            if (!e.incoming || !*e.incoming) {  // the endpoint is closed
              accepting = false;
              return;
            }
            if (!waiting_attempts.push(std::move(**e.incoming))) refused_own();
          }
        },
        *event);
    if (accepting) pass();
  }
  waiting.cancel();
  // Refused at once: nothing will take them now.
  waiting_attempts.Clear();
  admission_->set_waiting_handshakes(0);
  connections.cancel();
  if (aborted) connection_abort.cancel();
  // Streams that only wait on their peer end now; calls in flight keep the
  // drain's grace, and are looked at again as they go on, since one that
  // has answered may then wait on a peer that does not read.
  admission_->EndWaitingStreams();
  while (!tasks.empty()) {
    auto event = mailbox->next(Clock::now() + kShutdownLookAgain);
    if (!event) {
      admission_->EndWaitingStreams();
      continue;
    }
    if (std::holds_alternative<Aborted>(*event)) {
      aborted = true;
      connection_abort.cancel();
    } else if (auto* e = std::get_if<ConnectionEnded>(&*event)) {
      ended(*e);
    }
    // An attempt that arrived as accepting was withdrawn is dropped (refused).
  }
  // Including what the queue refused while nothing took from it any more.
  queue_refusals.flush(endpoint->queue_refusals());
  bursts.flush();
  return {};
}

}  // namespace tazu_rpc_iroh
