#include "tazu_rpc_iroh/admission.h"

#include "tazu_iroh_transport/endpoint_id.h"

namespace tazu_rpc_iroh {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void Permit::release() {
  if (auto semaphore = std::move(semaphore_)) {
    semaphore->available_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::shared_ptr<AdmissionSemaphore> AdmissionSemaphore::New(uint64_t permits) {
  return std::make_shared<AdmissionSemaphore>(Private{}, permits);
}

std::optional<Permit> AdmissionSemaphore::try_acquire() {
  uint64_t n = available_.load(std::memory_order_acquire);
  while (n != 0) {
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

EndpointPermit& EndpointPermit::operator=(EndpointPermit&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    counts_ = std::move(other.counts_);
  }
  return *this;
}

void EndpointPermit::release() {
  auto counts = std::move(counts_);
  if (!counts) return;
  std::lock_guard lock(counts->mu);
  auto it = counts->counts.find(key_);
  if (it == counts->counts.end()) return;
  if (it->second <= 1) {
    counts->counts.erase(it);
  } else {
    --it->second;
  }
}

IrohAdmission::IrohAdmission(const IrohServerOptions& options)
    : max_connections_per_endpoint_(options.max_connections_per_endpoint),
      handshake_permits_(AdmissionSemaphore::New(options.max_pending_handshakes)),
      connection_permits_(AdmissionSemaphore::New(options.max_active_connections)),
      stream_permits_(AdmissionSemaphore::New(options.max_active_streams)),
      endpoint_counts_(std::make_shared<EndpointCounts>()),
      streamless_(std::make_shared<StreamlessPlaces>()),
      handshakes_(std::make_shared<HandshakePlaces>()) {}

IrohResult<HandshakePlace> IrohAdmission::try_pending(Clock::time_point now,
                                                      std::move_only_function<void()> displaced) {
  std::optional<Permit> permit = handshake_permits_->try_acquire();
  std::move_only_function<void()> tell_displaced;
  uint64_t id;
  {
    std::lock_guard lock(handshakes_->mu);
    if (!permit) permit = handshake_permits_->try_acquire();
    if (!permit) {
      // Only the oldest can have stalled for longest: the rest started later.
      auto oldest = handshakes_->pending.begin();
      if (oldest == handshakes_->pending.end() || now - oldest->second.started < kHandshakeStallGrace)
        return std::unexpected(IrohAdapterError::Saturated(kHandshakeAdmission));
      permit = std::move(oldest->second.permit);
      tell_displaced = std::move(oldest->second.displaced);
      handshakes_->pending.erase(oldest);
    }
    id = handshakes_->next_id++;
    handshakes_->pending.emplace(id, HandshakePlaces::Pending{std::move(*permit), now, std::move(displaced)});
  }
  if (tell_displaced) tell_displaced();
  return HandshakePlace(handshakes_, id);
}

HandshakePlace& HandshakePlace::operator=(HandshakePlace&& other) noexcept {
  if (this != &other) {
    release();
    places_ = std::move(other.places_);
    id_ = other.id_;
  }
  return *this;
}

void HandshakePlace::release() {
  auto places = std::move(places_);
  if (!places) return;
  std::optional<HandshakePlaces::Pending> held;
  {
    std::lock_guard lock(places->mu);
    if (auto it = places->pending.find(id_); it != places->pending.end()) {
      held = std::move(it->second);
      places->pending.erase(it);
    }
  }
  // The permit and the callback (which may hold the last reference to a
  // task's mailbox) go outside the lock.
}

IrohResult<ConnectionPlace> IrohAdmission::try_active(std::move_only_function<void()> displaced) {
  std::optional<Permit> permit = connection_permits_->try_acquire();
  std::move_only_function<void()> tell_displaced;
  uint64_t id;
  {
    std::lock_guard lock(streamless_->mu);
    // A permit may have come back since the first look.
    if (!permit) permit = connection_permits_->try_acquire();
    if (!permit) {
      if (streamless_->waiting.empty())
        return std::unexpected(IrohAdapterError::Saturated(kConnectionAdmission));
      auto oldest = streamless_->waiting.begin();
      permit = std::move(oldest->second.permit);
      tell_displaced = std::move(oldest->second.displaced);
      streamless_->waiting.erase(oldest);
    }
    id = streamless_->next_id++;
    streamless_->waiting.emplace(
        id, StreamlessPlaces::Waiting{std::move(*permit), std::move(displaced)});
  }
  if (tell_displaced) tell_displaced();
  return ConnectionPlace(streamless_, id);
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    release();
    places_ = std::move(other.places_);
    id_ = other.id_;
    claimed_ = std::move(other.claimed_);
  }
  return *this;
}

bool ConnectionPlace::claim() {
  if (!places_) return false;
  std::lock_guard lock(places_->mu);
  if (claimed_) return true;
  auto it = places_->waiting.find(id_);
  if (it == places_->waiting.end()) return false;
  claimed_ = std::move(it->second.permit);
  places_->waiting.erase(it);
  return true;
}

void ConnectionPlace::release() {
  auto places = std::move(places_);
  if (!places) return;
  std::optional<Permit> held;
  std::move_only_function<void()> unused;
  {
    std::lock_guard lock(places->mu);
    held = std::move(claimed_);
    if (auto it = places->waiting.find(id_); it != places->waiting.end()) {
      held = std::move(it->second.permit);
      unused = std::move(it->second.displaced);
      places->waiting.erase(it);
    }
  }
  // The permit and the callback (which may hold the last reference to a
  // task's mailbox) go outside the lock.
}

IrohResult<std::optional<EndpointPermit>> IrohAdmission::try_endpoint(const std::array<uint8_t, 32>& endpoint_id) {
  if (!max_connections_per_endpoint_) return std::optional<EndpointPermit>();
  std::string key = tazu_iroh_transport::endpoint_id_hex(endpoint_id);
  std::lock_guard lock(endpoint_counts_->mu);
  auto [it, inserted] = endpoint_counts_->counts.try_emplace(key, 0);
  if (it->second < *max_connections_per_endpoint_) {
    ++it->second;
    return std::optional<EndpointPermit>(EndpointPermit(std::move(key), endpoint_counts_));
  }
  // Only an endpoint at its limit gets here, so the entry was not new unless
  // the limit is 0, which validation refuses; never leave an empty entry.
  if (it->second == 0) endpoint_counts_->counts.erase(it);
  return std::unexpected(IrohAdapterError::Saturated(kEndpointAdmission));
}

uint64_t IrohAdmission::endpoint_connections(std::string_view endpoint_id_hex) const {
  std::lock_guard lock(endpoint_counts_->mu);
  auto it = endpoint_counts_->counts.find(std::string(endpoint_id_hex));
  return it == endpoint_counts_->counts.end() ? 0 : it->second;
}

size_t IrohAdmission::endpoint_entries() const {
  std::lock_guard lock(endpoint_counts_->mu);
  return endpoint_counts_->counts.size();
}

}  // namespace tazu_rpc_iroh
