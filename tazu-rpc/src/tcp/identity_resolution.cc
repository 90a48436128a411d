/*
 * Gathers the evidence about one connection's peer and turns it into the connection's auth
 * context. Identity providers run on threads of their own, each holding a slot from the shared
 * ResolverSlots, and answer through a Channel under one common deadline. A provider that gets no
 * slot, answers too late or reports itself unavailable is recorded as unavailable, while a refusal
 * or another failure ends the resolution. The results, joined by any mutual TLS or endpoint
 * identity, go to the optional authenticate hook, which decides the caller.
 */
#include "tazu_rpc/tcp/identity_resolution.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/iroh_identity.h"
#include "tazu_rpc/auth/identity/resolution_context.h"

namespace tazu_rpc::tcp {
namespace {

using auth::identity::PeerEvidenceSet;
using auth::identity::PeerIdentityResult;
using auth::identity::PeerIdentityStatus;
using auth::identity::PeerResolutionContext;
using io::IoError;
using io::IoErrorKind;
using Clock = std::chrono::steady_clock;

// The name comes from the provider list, apart from the one the result itself carries, so that the
// receiver can compare the two.
struct ProviderMessage {
  std::string name;
  Result<PeerIdentityResult> outcome;
};

// An unbounded many-senders, one-receiver queue of provider answers. The
// receiver learns when every sender is gone; senders drop their message
// once the receiver is gone.
class Channel {
 public:
  // kTimedOut means that no message is there but a sender still is; TryReceive returns it without
  // having waited.
  enum class Wait { kMessage, kTimedOut, kDisconnected };

  void AddSender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void RemoveSender() {
    std::lock_guard lock(mu_);
    // Having no senders left also ends a wait, so the receiver must be woken here or it would
    // sleep on until its deadline.
    --senders_;
    changed_.notify_all();
  }
  void Send(ProviderMessage message) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return;
    queue_.push_back(std::move(message));
    changed_.notify_all();
  }
  void CloseReceiver() {
    std::lock_guard lock(mu_);
    // Set under the lock that Send takes, so no message can enter the queue after it is cleared.
    receiver_gone_ = true;
    queue_.clear();
  }
  // The next message, waiting until `deadline` at most.
  Wait Receive(Clock::time_point deadline, std::optional<ProviderMessage>& out) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; });
    return Take(out);
  }
  Wait TryReceive(std::optional<ProviderMessage>& out) {
    std::lock_guard lock(mu_);
    return Take(out);
  }

 private:
  // Needs mu_ held. Messages come before disconnection, so an answer sent just before its sender
  // went is not lost: with one queued and no senders, the first call gives kMessage and the next
  // kDisconnected.
  Wait Take(std::optional<ProviderMessage>& out) {
    if (!queue_.empty()) {
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      return Wait::kMessage;
    }
    return senders_ == 0 ? Wait::kDisconnected : Wait::kTimedOut;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ProviderMessage> queue_;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// One sender's hold on the channel, let go when the provider thread's body
// is released: after it ran, when it failed abnormally, or unrun when the
// thread could not be started.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
    channel_->AddSender();
  }
  // The moved-from sender holds a null channel and its destructor skips RemoveSender, so moving
  // the thread body around leaves the count at one. Declaring the move also rules out copies,
  // which would not have been counted.
  Sender(Sender&& other) noexcept = default;
  ~Sender() {
    if (channel_) channel_->RemoveSender();
  }
  void Send(ProviderMessage message) const { channel_->Send(std::move(message)); }

 private:
  std::shared_ptr<Channel> channel_;
};

// The receiver's end: late answers are dropped once resolution is over.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Receiver() { channel_->CloseReceiver(); }
  Channel& operator*() const { return *channel_; }
  Channel* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel> channel_;
};

// A provider thread's slot, given back on every way out of the thread.
class SlotLease {
 public:
  // Takes over a slot that TryTake has already counted; it takes none itself.
  explicit SlotLease(std::shared_ptr<ResolverSlots> slots) : slots_(std::move(slots)) {}
  SlotLease(SlotLease&& other) noexcept = default;
  ~SlotLease() { Release(); }
  void Release() {
    // The exchange empties the lease, so the destructor after an explicit Release does not give
    // the slot back twice.
    if (slots_) std::exchange(slots_, nullptr)->Give();
  }

 private:
  std::shared_ptr<ResolverSlots> slots_;
};

std::unexpected<IoError> Fail(IoErrorKind kind, const char* message) {
  return std::unexpected(IoError(kind, message));
}

const auth::SharedPeerEvidence& EmptyEvidence() {
  static const auth::SharedPeerEvidence empty = std::make_shared<const PeerEvidenceSet>();
  return empty;
}

Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  // A timeout that would overflow the clock gives a deadline that has already passed, so the
  // resolution then waits for no provider.
  if (timeout > Clock::time_point::max() - now) return now;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// The peer here is the socket's direct one. An address asserted by a proxy is passed beside it,
// never in its place, so providers can tell the two apart.
Result<PeerResolutionContext> ResolutionContext(const ConnectionAddresses& addresses,
                                                const TcpIdentityOptions& options, bool mutual_tls,
                                                Clock::time_point deadline) {
  const std::string peer = addresses.peer.ToString();
  TAZU_ASSIGN_OR_RETURN(PeerResolutionContext context, PeerResolutionContext::New("tcp"));
  auth::identity::JsonMap metadata;
  metadata["remote_addr"] = peer;
  // Inferred from what the preamble yielded: false when it gave neither an address nor an endpoint
  // id.
  metadata["proxy_protocol_v2"] = addresses.asserted_peer_address.has_value() ||
                                  addresses.endpoint_id.has_value();
  metadata["direct_tls"] = mutual_tls;
  TAZU_ASSIGN_OR_RETURN(
      context, std::move(context)
                   .with_peer_addresses(peer, addresses.asserted_peer_address)
                   .with_source_endpoint(peer)
                   .with_destination_and_service(addresses.local_address, options.server_name)
                   .with_metadata(std::move(metadata)));
  context.set_deadline(deadline);
  return context;
}

// Every error of the bookkeeping that fails the resolution.
std::unexpected<IoError> FailWith(RpcError error) {
  return std::unexpected(rpc_error_to_io(std::move(error)));
}

}  // namespace

bool ResolverSlots::TryTake() {
  size_t running = running_.load(std::memory_order_acquire);
  while (running < limit_) {
    // A failed exchange reloads the running count, and the loop tests it against the limit again.
    // With a limit of 2 and 1 running, two racing callers both try 1 to 2; the loser then reads 2
    // and gets false.
    if (running_.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

// Unavailability becomes a timeout and a refusal a denied permission; the rest stay kOther. The
// original error is wrapped, message included, unlike in redact_peer_authentication_error.
io::IoError rpc_error_to_io(RpcError error) {
  IoErrorKind kind = IoErrorKind::kOther;
  if (error.error_type == "AuthUnavailableError") {
    kind = IoErrorKind::kTimedOut;
  } else if (error.auth_reason.has_value() || error.error_type == "ValueError" ||
             error.error_type == "PermissionError") {
    kind = IoErrorKind::kPermissionDenied;
  }
  return IoError::Wrapping(std::move(error), kind);
}

// Replaces the hook's error with a fixed text so that its details don't travel on. Only the retry
// delay, 5 seconds if none was given, or the failure reason is kept.
io::IoError redact_peer_authentication_error(const RpcError& error) {
  if (error.error_type == "AuthUnavailableError") {
    RpcError replacement("AuthUnavailableError", "peer identity authentication unavailable");
    replacement.retry_after_seconds = error.retry_after_seconds.value_or(5);
    return IoError::Wrapping(std::move(replacement), IoErrorKind::kTimedOut);
  }
  RpcError replacement("PermissionError", "peer identity authentication rejected");
  replacement.auth_reason =
      error.auth_reason.has_value() ? error.auth_reason : auth::AuthFailureReason::kInvalidCredential;
  return IoError::Wrapping(std::move(replacement), IoErrorKind::kPermissionDenied);
}

// Settles one provider's answer: a result or an unavailability is added to results, and anything
// else is returned as an error that ends the whole resolution.
Result<void> record_tcp_provider_result(std::vector<PeerIdentityResult>& results,
                                        std::set<std::string>& pending, const std::string& name,
                                        Result<PeerIdentityResult> outcome) {
  // Erasing first lets each name answer once: a second message from it, or one from a name never
  // started, fails here.
  if (pending.erase(name) == 0) {
    return errors::Fail("RuntimeError", "peer identity provider task attribution mismatch");
  }
  if (outcome) {
    // A provider may speak only for itself, so a result carrying another provider's name is an
    // error.
    if (outcome->provider != name) {
      return errors::Fail("RuntimeError", "peer identity provider result attribution mismatch");
    }
    results.push_back(*std::move(outcome));
    return {};
  }
  const RpcError& error = outcome.error();
  if (error.error_type == "AuthUnavailableError") {
    TAZU_ASSIGN_OR_RETURN(PeerIdentityResult unavailable,
                          PeerIdentityResult::New(name, PeerIdentityStatus::kUnavailable));
    results.push_back(std::move(unavailable));
    return {};
  }
  if (error.auth_reason.has_value() || error.error_type == "ValueError" ||
      error.error_type == "PermissionError") {
    // The refusal names the provider but leaves out its own message and reason.
    RpcError refusal = RpcError::WithMessage(
        "PermissionError", "peer identity provider " + name + " rejected evidence");
    refusal.auth_reason = auth::AuthFailureReason::kInvalidCredential;
    return std::unexpected(std::move(refusal));
  }
  return std::unexpected(
      RpcError::WithMessage("RuntimeError", "peer identity provider " + name + " failed"));
}

std::expected<auth::ConnectionContext, io::IoError> resolve_tcp_identity(
    const ConnectionAddresses& addresses, const TcpIdentityOptions& options,
    const std::shared_ptr<ResolverSlots>& slots, std::optional<PeerIdentityResult> mutual_tls,
    const threads::ThreadSpawner& spawner) {
  std::optional<PeerIdentityResult> endpoint;
  if (addresses.endpoint_id) {
    auto identity = auth::identity::iroh_peer_identity(
        auth::identity::endpoint_id_hex(*addresses.endpoint_id), options.iroh_issuer.value_or(""),
        "tcp", "proxy_protocol_v2", addresses.peer.ToString());
    if (!identity) return std::unexpected(IoError::Wrapping(std::move(identity.error())));
    endpoint = PeerIdentityResult::Available(*std::move(identity));
  }
  const auto& providers = options.providers;
  const bool no_providers = !providers || providers->empty();
  // With nothing to ask and nothing to add, the configured auth stands and no deadline, channel or
  // thread is set up.
  if (no_providers && !options.authenticate && !mutual_tls && !endpoint) {
    return auth::ConnectionContext{options.auth, EmptyEvidence()};
  }

  const Clock::time_point deadline = DeadlineAfter(options.identity_timeout);
  auto context = ResolutionContext(addresses, options, mutual_tls.has_value(), deadline);
  if (!context) return std::unexpected(IoError::Wrapping(std::move(context.error())));

  std::vector<PeerIdentityResult> results;
  std::set<std::string> pending;
  if (!no_providers) {
    std::set<std::string_view> seen;
    for (const auto& provider : *providers) {
      // Answers are matched to providers by name alone, so names must be unique. This is checked
      // before any slot is taken or thread started.
      if (!seen.insert(provider.name).second) {
        return Fail(IoErrorKind::kInvalidInput, "duplicate peer identity provider");
      }
    }
  }

  auto channel = std::make_shared<Channel>();
  // Declared before the threads start, so that every return below closes the channel. Threads
  // still running keep it alive through their senders, and their answers are dropped.
  Receiver receiver(channel);
  if (!no_providers) {
    for (size_t index = 0; index < providers->size(); ++index) {
      const std::string& name = (*providers)[index].name;
      // A full pool does not make the connection wait: the provider is recorded as unavailable and
      // the loop goes on to the next.
      if (!slots || !slots->TryTake()) {
        auto unavailable = PeerIdentityResult::New(name, PeerIdentityStatus::kUnavailable);
        if (!unavailable) return std::unexpected(IoError::Wrapping(std::move(unavailable.error())));
        results.push_back(*std::move(unavailable));
        continue;
      }
      SlotLease lease(slots);
      // Only providers that got a slot are pending; the others already have their result.
      pending.insert(name);
      // The thread shares the provider list and the context's members.
      auto body = [providers, index, context = *context, sender = Sender(channel),
                   lease = std::move(lease)]() mutable {
        const auto& provider = (*providers)[index];
        Result<PeerIdentityResult> outcome = provider.resolve(context);
        sender.Send({provider.name, std::move(outcome)});
        // Given back as soon as the answer is sent, without waiting for the body to be destroyed.
        lease.Release();
      };
      // A true value means the thread did not start. The unrun body then gives back its slot and
      // its sender, and the whole resolution fails.
      if (spawner(std::string(kIdentityThreadPrefix) + name, std::move(body))) {
        return Fail(IoErrorKind::kOther, "failed to spawn peer identity provider task");
      }
    }
  }

  // The threads now hold the only senders: the channel reports the end of
  // the last one.
  std::optional<ProviderMessage> message;
  while (!pending.empty()) {
    message.reset();
    // Needed because Receive hands over a queued message even after the deadline; the loop below
    // takes those without waiting.
    if (Clock::now() >= deadline) break;
    const Channel::Wait got = receiver->Receive(deadline, message);
    if (got == Channel::Wait::kTimedOut) break;
    // Names are still pending but no sender is left, so some thread ended without answering. While
    // another thread still runs this goes unnoticed, and at the deadline the silent one counts as
    // unavailable.
    if (got == Channel::Wait::kDisconnected) {
      return Fail(IoErrorKind::kOther, "peer identity provider tasks terminated without results");
    }
    if (auto recorded =
            record_tcp_provider_result(results, pending, message->name, std::move(message->outcome));
        !recorded) {
      return FailWith(std::move(recorded.error()));
    }
  }
  // Picks up answers that were queued by the time waiting stopped, so that a provider which did
  // answer isn't listed as unavailable. A refusal among them still fails the connection.
  while (true) {
    message.reset();
    if (receiver->TryReceive(message) != Channel::Wait::kMessage) break;
    if (auto recorded =
            record_tcp_provider_result(results, pending, message->name, std::move(message->outcome));
        !recorded) {
      return FailWith(std::move(recorded.error()));
    }
  }
  // These providers ran out of time. Their threads are not stopped and hold their slots until they
  // finish, which leaves fewer for other connections.
  for (const std::string& name : pending) {
    auto unavailable = PeerIdentityResult::New(name, PeerIdentityStatus::kUnavailable);
    if (!unavailable) return std::unexpected(IoError::Wrapping(std::move(unavailable.error())));
    results.push_back(*std::move(unavailable));
  }
  if (mutual_tls) results.push_back(*std::move(mutual_tls));
  if (endpoint) results.push_back(*std::move(endpoint));

  auto evidence = PeerEvidenceSet::New(std::move(results));
  if (!evidence) return FailWith(std::move(evidence.error()));
  auto shared = std::make_shared<const PeerEvidenceSet>(*std::move(evidence));
  // Without a hook the evidence is only attached: the caller stays the configured auth, whatever
  // the providers found.
  if (!options.authenticate) return auth::ConnectionContext{options.auth, std::move(shared)};
  auto caller = (*options.authenticate)(*shared, options.auth);
  if (!caller) return std::unexpected(redact_peer_authentication_error(caller.error()));
  return auth::ConnectionContext{*std::move(caller), std::move(shared)};
}

}  // namespace tazu_rpc::tcp
