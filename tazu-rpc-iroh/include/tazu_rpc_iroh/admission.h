// Admission: how many handshakes, connections and logical streams a
// peer-to-peer server holds at once.
//
// Every check is one non-blocking attempt: at a limit the work is refused
// at once, never queued. A permit is an owned token that returns its slot
// when it is destroyed, on every path (a task that ends, fails or is
// dropped).
//
// A connection's place among the active connections is held for it, not by
// it, until the peer opens its first stream: at the connection limit, a
// newcomer through its handshake takes the place of the oldest connection
// that has opened none (that one is told, and closes), so that peers that
// open nothing cannot keep honest ones out for their first-stream timeout.
// A connection that has opened a stream, and with it the sessions it
// carries, keeps its place for its whole life.
//
// Handshake places are made room for alike: at the handshake limit, a new
// attempt takes the place of the oldest handshake that has not finished
// within kHandshakeStallGrace of its start (that one is told, and is
// abandoned). A handshake that goes normally takes one round trip, so it is
// never displaced; peers that send a first flight and stall can no longer
// keep honest ones out for the handshake timeout.
//
// Operation texts of the refusals (IrohAdapterError::Saturated):
//   "Iroh handshake admission"                 no handshake permit free
//   "Iroh connection admission"                no connection permit free
//   "Iroh per-endpoint connection admission"   the endpoint is at its limit
//   "Iroh stream admission"                    no server-wide stream permit
//   "Iroh per-connection stream admission"     no stream permit of the connection
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc_iroh/adapter_error.h"
#include "tazu_rpc_iroh/deadline.h"
#include "tazu_rpc_iroh/options.h"

namespace tazu_rpc_iroh {

inline constexpr std::string_view kHandshakeAdmission = "Iroh handshake admission";
inline constexpr std::string_view kConnectionAdmission = "Iroh connection admission";
inline constexpr std::string_view kEndpointAdmission = "Iroh per-endpoint connection admission";
inline constexpr std::string_view kStreamAdmission = "Iroh stream admission";
inline constexpr std::string_view kConnectionStreamAdmission = "Iroh per-connection stream admission";

class AdmissionSemaphore;

// One slot of an AdmissionSemaphore, given back on destruction. Move-only;
// an empty permit (moved from, or default) holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the slot back now.
  void release();
  explicit operator bool() const { return semaphore_ != nullptr; }

 private:
  friend class AdmissionSemaphore;
  explicit Permit(std::shared_ptr<AdmissionSemaphore> semaphore)
      : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<AdmissionSemaphore> semaphore_;
};

// A counting semaphore that only ever tries: safe for concurrent use
// without a lock.
class AdmissionSemaphore : public std::enable_shared_from_this<AdmissionSemaphore> {
 public:
  // `permits` is at most kMaxAdmissionPermits (validated options).
  static std::shared_ptr<AdmissionSemaphore> New(uint64_t permits);

  // A permit, or nothing when none is free.
  std::optional<Permit> try_acquire();
  uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  friend class Permit;
  struct Private {};

 public:
  AdmissionSemaphore(Private, uint64_t permits) : available_(permits) {}

 private:
  std::atomic<uint64_t> available_;
};

// Connections per remote endpoint, keyed by endpoint_id_hex. An entry
// exists only while its count is at least 1.
struct EndpointCounts {
  std::mutex mu;
  std::map<std::string, uint64_t> counts;
};

// One connection's share of its endpoint's limit; released on destruction.
class EndpointPermit {
 public:
  EndpointPermit(EndpointPermit&& other) noexcept = default;
  EndpointPermit& operator=(EndpointPermit&& other) noexcept;
  EndpointPermit(const EndpointPermit&) = delete;
  EndpointPermit& operator=(const EndpointPermit&) = delete;
  ~EndpointPermit() { release(); }

  void release();
  const std::string& endpoint() const { return key_; }

 private:
  friend class IrohAdmission;
  EndpointPermit(std::string key, std::shared_ptr<EndpointCounts> counts)
      : key_(std::move(key)), counts_(std::move(counts)) {}
  std::string key_;
  std::shared_ptr<EndpointCounts> counts_;
};

// The places of admitted connections that have opened no stream yet, by
// age (admission order).
struct StreamlessPlaces {
  struct Waiting {
    Permit permit;
    // Tells the connection it lost its place.
    std::move_only_function<void()> displaced;
  };
  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, Waiting> waiting;
};

// One admitted connection's place among the active connections. Until
// claim() succeeds a newcomer may take it; destroying it gives it back.
// Move-only.
class ConnectionPlace {
 public:
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { release(); }

  // Keeps the place for the connection's life, now that its peer has opened
  // a stream: true, or false when a newcomer took it first (its displaced
  // callback has run or is running). True again once it has been true. May
  // run on another thread than the owner's, but not while the place is
  // moved or destroyed.
  bool claim();
  // Gives the place back now (nothing when a newcomer has taken it).
  void release();

 private:
  friend class IrohAdmission;
  ConnectionPlace(std::shared_ptr<StreamlessPlaces> places, uint64_t id)
      : places_(std::move(places)), id_(id) {}
  std::shared_ptr<StreamlessPlaces> places_;
  uint64_t id_ = 0;
  std::optional<Permit> claimed_;  // under places_->mu
};

// How long a handshake may go unfinished before a new attempt at the
// handshake limit may take its place.
inline constexpr std::chrono::seconds kHandshakeStallGrace{1};

// The places of handshakes in progress, by age (start order).
struct HandshakePlaces {
  struct Pending {
    Permit permit;
    Clock::time_point started;
    // Tells the handshake it lost its place.
    std::move_only_function<void()> displaced;
  };
  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, Pending> pending;
};

// One handshake's place; destroying or releasing it gives it back (nothing
// when a new attempt has taken it). Move-only.
class HandshakePlace {
 public:
  HandshakePlace() = default;
  HandshakePlace(HandshakePlace&& other) noexcept = default;
  HandshakePlace& operator=(HandshakePlace&& other) noexcept;
  HandshakePlace(const HandshakePlace&) = delete;
  HandshakePlace& operator=(const HandshakePlace&) = delete;
  ~HandshakePlace() { release(); }

  void release();

 private:
  friend class IrohAdmission;
  HandshakePlace(std::shared_ptr<HandshakePlaces> places, uint64_t id)
      : places_(std::move(places)), id_(id) {}
  std::shared_ptr<HandshakePlaces> places_;
  uint64_t id_ = 0;
};

// The admission state shared by all tasks of one server.
class IrohAdmission {
 public:
  // Semaphores of max_pending_handshakes, max_active_connections and
  // max_active_streams permits; no endpoint entries.
  explicit IrohAdmission(const IrohServerOptions& options);

  // A free handshake permit, else the place of the oldest handshake started
  // kHandshakeStallGrace or more before `now` (whose `displaced` callback
  // then runs, on this thread, outside any lock), else Saturated.
  IrohResult<HandshakePlace> try_pending(Clock::time_point now, std::move_only_function<void()> displaced);
  // A free connection permit, else the place of the oldest connection that
  // has opened no stream (whose `displaced` callback then runs, on this
  // thread, outside any lock), else Saturated. The place is held for the
  // caller until it claims it; `displaced` runs if a newcomer takes it first.
  IrohResult<ConnectionPlace> try_active(std::move_only_function<void()> displaced);
  // Nothing (no permit needed) when the options set no per-endpoint limit.
  IrohResult<std::optional<EndpointPermit>> try_endpoint(const std::array<uint8_t, 32>& endpoint_id);

  // The server-wide stream limit.
  AdmissionSemaphore& stream_permits() { return *stream_permits_; }

  uint64_t available_handshakes() const { return handshake_permits_->available(); }
  uint64_t available_connections() const { return connection_permits_->available(); }
  uint64_t available_streams() const { return stream_permits_->available(); }
  // Connections holding an endpoint permit for `endpoint_id_hex`; 0 when it
  // has no entry.
  uint64_t endpoint_connections(std::string_view endpoint_id_hex) const;
  // Endpoints with an entry.
  size_t endpoint_entries() const;

 private:
  std::optional<uint64_t> max_connections_per_endpoint_;
  std::shared_ptr<AdmissionSemaphore> handshake_permits_;
  std::shared_ptr<AdmissionSemaphore> connection_permits_;
  std::shared_ptr<AdmissionSemaphore> stream_permits_;
  std::shared_ptr<EndpointCounts> endpoint_counts_;
  std::shared_ptr<StreamlessPlaces> streamless_;
  std::shared_ptr<HandshakePlaces> handshakes_;
};

}  // namespace tazu_rpc_iroh
