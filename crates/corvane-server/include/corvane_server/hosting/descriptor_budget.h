// How the descriptors a serving process may hold are shared out, once, at
// start-up: a reserve for the process itself, the HTTP connections and the
// refusals answered beside them, the TCP connections, the sockets that
// drain after them and the clients waiting for their address's share, the
// peer-to-peer endpoint, and what is left to the sessions.
//
// Each session holds its database's descriptors (the file, and a journal
// beside it while a write is open), the file its results' kept batches go
// to once the read-ahead budget is full, and a worker thread for as long as
// it is open, so the session quota is a descriptor budget too: were it
// larger than its share, sessions would take the descriptors the listeners
// need to accept, and a driver's open would fail for want of one. The effective
// quota is therefore the configured max_sessions or what the share holds,
// whichever is less. Callers without a configured identity (anonymous
// callers, peer-to-peer keys admitted for the public targets) get a share of
// that of their own, half of it when identities are configured, so that
// they cannot take the room of configured principals, and each of them a
// quarter of their share at most, so that a few of them are needed to fill
// it; once it is full, one of their sessions left unused gives way for the
// next of them (SessionManager::open_on_transport).
//
// When the share lowers max_sessions, the per-principal quota comes down
// with it: to half of what the unidentified callers' share leaves to the
// configured principals, so that no one of them can take every session the
// others could still open, whatever the unidentified callers hold. A
// quota the configured number already keeps within that stands.
//
// Pure arithmetic; hosting/serve.cc reads the limit and the transports'
// bounds and hands the results to the session manager and the listeners.
#pragma once

#include <cstdint>

namespace corvane_server::hosting {

// Descriptors of the process itself: standard streams, the listening
// sockets, the runtime's event loop, logs and the files a driver reads as
// it is loaded.
inline constexpr uint64_t kProcessDescriptorReserve = 32;
// The peer-to-peer endpoint: its UDP sockets and the connections to its
// relays; QUIC connections share the sockets.
inline constexpr uint64_t kPeerToPeerDescriptors = 8;
// One session: the database file, its journal and the spill file of its
// results (session/spill_file.h), which any session may come to hold.
inline constexpr uint64_t kDescriptorsPerSession = 3;

struct DescriptorDemand {
  // The soft RLIMIT_NOFILE.
  uint64_t descriptor_limit = 0;
  // The HTTP listener's bound of open connections, one descriptor each,
  // and the refused clients it answers beside them at most.
  uint64_t http_connections = 0;
  uint64_t http_refusals = 0;
  // The TCP listener's bound (0 without one), what each connection holds,
  // the sockets of ended connections that drain beside them at most, and
  // the clients that wait at most for their address's share.
  uint64_t tcp_connections = 0;
  uint64_t tcp_descriptors_per_connection = 0;
  uint64_t tcp_drains = 0;
  uint64_t tcp_address_line = 0;
  bool peer_to_peer = false;
  // The configured session quotas.
  uint64_t max_sessions = 0;
  uint64_t max_sessions_per_principal = 0;
  // Whether any caller can have a configured identity (bearer tokens, JWTs,
  // client certificates, peer-to-peer principals): without one every caller
  // is unidentified and their share is the whole.
  bool identities_configured = true;
};

struct SessionBudget {
  // What is left to the sessions after the reserve and the transports.
  uint64_t session_descriptors = 0;
  // The effective quotas: max_sessions is at most the configured one and at
  // most session_descriptors / kDescriptorsPerSession, but at least 1.
  uint64_t max_sessions = 0;
  // The configured one, or when max_sessions is lowered at most half of
  // max_sessions - max_unidentified_sessions, but at least 1.
  uint64_t max_sessions_per_principal = 0;
  uint64_t max_unidentified_sessions = 0;
  uint64_t max_sessions_per_unidentified_caller = 0;
};

SessionBudget share_descriptors(const DescriptorDemand& demand);

}  // namespace corvane_server::hosting
