// The public handles: each call becomes a task on the endpoint's I/O thread.
#include "shared.h"

namespace quic {

using internal::ConnectionShared;
using internal::EndpointCore;
using internal::EndpointShared;
using internal::IncomingShared;
using internal::OperationState;
using internal::Waiter;

// An Operation with no state has nothing to cancel and gives false.
bool Operation::cancel() { return state_ && state_->TryCancel(); }

namespace {

// Splits a call in two: the caller's Operation and the waiter sent to the I/O thread share one
// OperationState, through which a cancel and a completion meet.
template <typename T>
Waiter<Completion<T>> MakeWaiter(std::shared_ptr<OperationState>& op, Completion<T> done) {
  op = std::make_shared<OperationState>();
  return Waiter<Completion<T>>{op, std::move(done)};
}

Error ClosedStream(const char* what) { return Error(ErrorKind::kClosedStream, what); }

}  // namespace

// --- Endpoint ---------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<EndpointShared> shared) : shared_(std::move(shared)) {}
// Destroying the endpoint closes it, and so waits for the I/O thread unless it happens on that
// thread.
Endpoint::~Endpoint() { close(); }

PublicKey Endpoint::id() const { return shared_->key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return shared_->key; }
RelayMode Endpoint::relay_mode() const { return shared_->relay_mode; }
EndpointAddr Endpoint::addr() const { return shared_->addr; }
std::vector<SocketAddress> Endpoint::bound_addresses() const { return shared_->bound; }

// The lambda is mutable so that the waiter can be moved on into the core. The result arrives
// through done; the returned Operation only allows the wait to be withdrawn.
Operation Endpoint::next_incoming(Completion<std::optional<Incoming>> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter(op, std::move(done));
  shared_->Post(
      [w = std::move(waiter)](EndpointCore& core) mutable { core.NextIncoming(std::move(w)); });
  return Operation(op);
}

Operation Endpoint::connect(const EndpointAddr& addr, std::string alpn, Completion<Connection> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter(op, std::move(done));
  shared_->Post([w = std::move(waiter), addr, alpn = std::move(alpn)](EndpointCore& core) mutable {
    // The id is taken inside the task, on the I/O thread, and not by the caller. addr is captured
    // by copy, as the caller's object may be gone by then.
    core.Connect(core.NewId(), addr, std::move(alpn), std::move(w));
  });
  return Operation(op);
}

uint64_t Endpoint::queue_refusals() const {
  // Relaxed is enough for a bare count: no other data is read on the strength of it.
  return shared_->queue_refusals.load(std::memory_order_relaxed);
}

void Endpoint::close() { shared_->Close(); }

// True as soon as closing has been asked for, while the loop may still be running for lingering
// connections.
bool Endpoint::is_closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->stopping;
}

// --- Incoming and Connecting ---------------------------------------------------

IncomingShared::~IncomingShared() {
  // An attempt that nobody accepted is refused once its last owner goes. The id is copied because
  // this object is gone by the time the task runs.
  if (!accepted.load()) {
    endpoint->Post([id = id](EndpointCore& core) { core.RefuseIncoming(id); });
  }
}

Incoming::Incoming(std::shared_ptr<IncomingShared> shared) : shared_(std::move(shared)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

SocketAddress Incoming::remote_address() const { return shared_->remote; }

Result<Connecting> Incoming::accept(HandshakeObserver observer) {
  // exchange lets one caller through even if several race; the others get the error. A moved-from
  // Incoming has no shared_ and is turned away by the same test.
  if (!shared_ || shared_->accepted.exchange(true)) {
    return Fail(ErrorKind::kInvalidArgument, "connection attempt already accepted");
  }
  {
    std::lock_guard lock(shared_->endpoint->mu);
    if (shared_->endpoint->stopping) return Fail(ErrorKind::kEndpointClosed, "endpoint closed");
  }
  // Posted before the Connecting exists, so the tasks of its handshake or its destructor queue up
  // behind the accept.
  shared_->endpoint->Post([id = shared_->id, observer = std::move(observer)](EndpointCore& core) mutable {
    core.AcceptIncoming(id, std::move(observer));
  });
  return IncomingShared::MakeConnecting(shared_->endpoint, shared_->id);
}

Connecting::Connecting(std::shared_ptr<EndpointShared> endpoint, uint64_t conn_id)
    : endpoint_(std::move(endpoint)), conn_id_(conn_id) {}
// Moving leaves the other's endpoint_ null. That is the mark of a moved-from object, and its
// destructor then posts nothing.
Connecting::Connecting(Connecting&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), conn_id_(other.conn_id_) {}
// Runs the destructor first, which abandons the attempt held so far, then rebuilds the object in
// place. Without the self test it would destroy its own source.
Connecting& Connecting::operator=(Connecting&& other) noexcept {
  if (this != &other) {
    this->~Connecting();
    new (this) Connecting(std::move(other));
  }
  return *this;
}
// Posted whether or not handshake was called. If it was, this task follows its wait in the queue.
Connecting::~Connecting() {
  if (endpoint_)
    endpoint_->Post([id = conn_id_](EndpointCore& core) { core.AbandonConnecting(id); });
}

// Needs an object that has not been moved from, as endpoint_ is used directly.
Operation Connecting::handshake(Completion<Connection> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter(op, std::move(done));
  endpoint_->Post([w = std::move(waiter), id = conn_id_](EndpointCore& core) mutable {
    core.WaitHandshake(id, std::move(w));
  });
  return Operation(op);
}

// --- Connection ----------------------------------------------------------------

ConnectionShared::~ConnectionShared() {
  endpoint->Post([id = conn_id](EndpointCore& core) { core.DropConnectionHandle(id); });
}

PublicKey Connection::remote_id() const { return shared_->remote_id; }
SocketAddress Connection::remote_address() const { return shared_->remote; }
const std::string& Connection::alpn() const { return shared_->alpn; }

Operation Connection::accept_bi(Completion<BiStream> done) {
  std::shared_ptr<OperationState> op;
  // The pending accept holds the connection: its streams need a live handle.
  auto waiter = MakeWaiter<BiStream>(op, [keep = shared_, done = std::move(done)](
                                             Result<BiStream> r) mutable { done(std::move(r)); });
  // A withdrawn wait lets go of the connection at once: it must not keep
  // the connection open until a stream comes.
  op->on_cancel = [endpoint = std::weak_ptr<EndpointShared>(shared_->endpoint), id = shared_->conn_id] {
    // The locked pointer also keeps the endpoint alive while Post runs.
    if (auto e = endpoint.lock())
      e->Post([id](EndpointCore& core) { core.DropCancelledStreamWaits(id); });
  };
  shared_->endpoint->Post([w = std::move(waiter), id = shared_->conn_id](EndpointCore& core) mutable {
    core.AcceptBi(id, std::move(w));
  });
  return Operation(op);
}

// Works like accept_bi: the callback keeps the connection alive while the wait is pending, and a
// cancel posts the same clean-up task.
Operation Connection::open_bi(Completion<BiStream> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter<BiStream>(op, [keep = shared_, done = std::move(done)](
                                             Result<BiStream> r) mutable { done(std::move(r)); });
  // A withdrawn wait lets go of the connection at once: it must not keep
  // the connection open until a stream comes.
  op->on_cancel = [endpoint = std::weak_ptr<EndpointShared>(shared_->endpoint), id = shared_->conn_id] {
    if (auto e = endpoint.lock())
      e->Post([id](EndpointCore& core) { core.DropCancelledStreamWaits(id); });
  };
  shared_->endpoint->Post([w = std::move(waiter), id = shared_->conn_id](EndpointCore& core) mutable {
    core.OpenBi(id, std::move(w));
  });
  return Operation(op);
}

// reason is copied into a string because the caller's view may be gone before the task runs. The
// call returns without waiting for the close.
void Connection::close(uint64_t code, std::string_view reason) {
  shared_->endpoint->Post(
      [id = shared_->conn_id, code, reason = std::string(reason)](EndpointCore& core) mutable {
        core.CloseConnection(id, code, std::move(reason));
      });
}

// Returns a copy made under the connection's lock; it is empty as long as no close error is
// recorded.
std::optional<Error> Connection::close_reason() const {
  std::lock_guard lock(shared_->mu);
  return shared_->close_error;
}

// --- Streams -----------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnectionShared> conn, int64_t id,
                       std::shared_ptr<const SendWatch> watch)
    : conn_(std::move(conn)), watch_(std::move(watch)), id_(id) {}
// conn_ is null in the source afterwards, which makes its later calls fail as closed and its
// destructor do nothing. closed_ goes along, so a finished stream stays finished.
SendStream::SendStream(SendStream&& other) noexcept
    : conn_(std::move(other.conn_)),
      watch_(std::move(other.watch_)),
      id_(other.id_),
      closed_(other.closed_) {}
// The stream held so far is released through its destructor before the new one is built in the
// same place.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    this->~SendStream();
    new (this) SendStream(std::move(other));
  }
  return *this;
}
SendStream::~SendStream() {
  if (!conn_) return;
  // Held here: the task may drop the connection's last handle, and with it
  // the endpoint, while Post still runs it (once the I/O thread has ended).
  std::shared_ptr<EndpointShared> endpoint = conn_->endpoint;
  // The task owns the connection reference, so ReleaseSend is called before the reference goes and
  // ConnectionShared can post its own drop.
  endpoint->Post([conn = std::move(conn_), id = id_](EndpointCore& core) {
    core.ReleaseSend(conn->conn_id, id);
  });
}

// Only the span is captured, not the bytes, so the caller must keep the buffer valid at least
// until the queued task has used it. The count arrives through done.
Operation SendStream::write(std::span<const uint8_t> bytes, Completion<size_t> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter(op, std::move(done));
  if (!conn_ || closed_) {
    // Nothing is posted here. The operation is claimed, then done runs on the calling thread,
    // before write returns, so the caller must be ready for an immediate callback.
    op->TryClaim();
    waiter.done(std::unexpected(ClosedStream("stream already finished or reset")));
    return Operation(op);
  }
  conn_->endpoint->Post([w = std::move(waiter), c = conn_->conn_id, id = id_, bytes](
                            EndpointCore& core) mutable { core.Write(c, id, bytes, std::move(w)); });
  return Operation(op);
}

// Sends nothing and waits for nothing; it only reports whether the stream can still be written.
Result<void> SendStream::flush() {
  if (!conn_ || closed_) return std::unexpected(ClosedStream("stream already finished or reset"));
  return {};
}

Result<void> SendStream::finish() {
  if (!conn_ || closed_) return std::unexpected(ClosedStream("stream already finished or reset"));
  // Set at once on the caller's side, so later writes, finishes and resets are refused without
  // asking the core. Writes posted earlier are ahead of this task in the queue.
  closed_ = true;
  conn_->endpoint->Post([c = conn_->conn_id, id = id_](EndpointCore& core) { core.Finish(c, id); });
  return {};
}

Result<void> SendStream::reset(uint64_t code) {
  if (!conn_ || closed_) return std::unexpected(ClosedStream("stream already finished or reset"));
  // Shares closed_ with finish, so whichever comes first wins: a reset after a finish is refused.
  closed_ = true;
  conn_->endpoint->Post(
      [c = conn_->conn_id, id = id_, code](EndpointCore& core) { core.Reset(c, id, code); });
  return {};
}

RecvStream::RecvStream(std::shared_ptr<ConnectionShared> conn, int64_t id)
    : conn_(std::move(conn)), id_(id) {}
// As with SendStream, a null conn_ marks the moved-from object, and stopped_ travels with the
// stream.
RecvStream::RecvStream(RecvStream&& other) noexcept
    : conn_(std::move(other.conn_)), id_(other.id_), stopped_(other.stopped_) {}
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    this->~RecvStream();
    new (this) RecvStream(std::move(other));
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (!conn_) return;
  // Held here: the task may drop the connection's last handle, and with it
  // the endpoint, while Post still runs it (once the I/O thread has ended).
  std::shared_ptr<EndpointShared> endpoint = conn_->endpoint;
  // Holds the connection until ReleaseRecv has been called with its id, in the same way as the
  // sending side.
  endpoint->Post([conn = std::move(conn_), id = id_](EndpointCore& core) {
    core.ReleaseRecv(conn->conn_id, id);
  });
}

// into is written through later, on another thread, so the buffer must outlive the wait. A stopped
// or moved-from stream calls done right here, before read returns.
Operation RecvStream::read(std::span<uint8_t> into, Completion<size_t> done) {
  std::shared_ptr<OperationState> op;
  auto waiter = MakeWaiter(op, std::move(done));
  if (!conn_ || stopped_) {
    op->TryClaim();
    waiter.done(std::unexpected(ClosedStream("stream already stopped")));
    return Operation(op);
  }
  conn_->endpoint->Post([w = std::move(waiter), c = conn_->conn_id, id = id_,
                         into](EndpointCore& core) mutable { core.Read(c, id, into, std::move(w)); });
  return Operation(op);
}

Result<void> RecvStream::stop(uint64_t code) {
  if (!conn_ || stopped_) return std::unexpected(ClosedStream("stream already stopped"));
  // Later reads and stops fail at once, while the code for the peer travels with the posted task.
  // The sending side of the stream keeps its own separate flag.
  stopped_ = true;
  conn_->endpoint->Post(
      [c = conn_->conn_id, id = id_, code](EndpointCore& core) { core.Stop(c, id, code); });
  return {};
}

}  // namespace quic
