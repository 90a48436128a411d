// Who is on the other end of a TCP connection: the evidence of the
// configured identity providers, each run on a thread of its own under one
// deadline, plus what the transport itself knows (the verified client
// certificate, an endpoint id a trusted proxy vouched for), made into the
// connection's evidence set and turned into its caller by the listener's
// peer authenticate callback.
//
// Resolved once per connection, on the connection's thread; the answer holds
// for every call on it. A listener without providers and without a callback
// pays one copy of its base context and starts no thread.
//
// Providers are skipped, not queued, when the listener's slots are taken. A
// provider that misses the deadline is recorded as "unavailable" and runs on
// detached, keeping its slot until it returns; its late answer is dropped.
//
// Failures are I/O errors: the connection is closed without an answer and
// only the error's kind is logged. What a provider or the callback said is
// never passed on.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/proxy_preamble.h"
#include "tazu_rpc/threads.h"

namespace tazu_rpc::tcp {

// The provider threads of one listener that hold a slot, bounded by its
// max_concurrent_resolutions. Shared with the provider threads, which may
// outlive the listener.
class ResolverSlots {
 public:
  explicit ResolverSlots(size_t limit) : limit_(limit) {}

  // Takes a slot unless `limit` are taken.
  bool TryTake();
  void Give() { running_.fetch_sub(1, std::memory_order_acq_rel); }

  size_t running() const { return running_.load(std::memory_order_acquire); }
  size_t limit() const { return limit_; }

 private:
  std::atomic<size_t> running_{0};
  const size_t limit_;
};

// Thread names of the providers: this prefix and the provider's name.
inline constexpr std::string_view kIdentityThreadPrefix = "tazu-tcp-identity-";

// The caller of the connection at `addresses`, and its evidence. The
// providers' context carries the addresses, the options' server name,
// the metadata "remote_addr", "proxy_protocol_v2" and "direct_tls", and the
// resolution deadline (now + identity_timeout). Errors, besides those of the
// evidence set, the endpoint identity and the callback (redacted):
//   InvalidInput "duplicate peer identity provider"
//   Other        "failed to spawn peer identity provider task"
//   Other        "peer identity provider tasks terminated without results"
//   PermissionDenied / Other: a provider that refused the evidence or failed
// `spawner` starts the provider threads (tests refuse or count them).
std::expected<auth::ConnectionContext, io::IoError> resolve_tcp_identity(
    const ConnectionAddresses& addresses, const TcpIdentityOptions& options,
    const std::shared_ptr<ResolverSlots>& slots,
    std::optional<auth::identity::PeerIdentityResult> mutual_tls,
    const threads::ThreadSpawner& spawner = threads::spawn_detached);

// Records the outcome that provider `name` sent: takes the name out of
// `pending` and appends its result (an "AuthUnavailableError" becomes
// "unavailable"). Errors:
//   "RuntimeError" "peer identity provider task attribution mismatch"
//       (the name was not pending)
//   "RuntimeError" "peer identity provider result attribution mismatch"
//       (the result names another provider)
//   "PermissionError" "peer identity provider <name> rejected evidence",
//       reason invalid_credential (an error with a reason, a "ValueError"
//       or a "PermissionError")
//   "RuntimeError" "peer identity provider <name> failed" (any other error)
Result<void> record_tcp_provider_result(std::vector<auth::identity::PeerIdentityResult>& results,
                                        std::set<std::string>& pending, const std::string& name,
                                        Result<auth::identity::PeerIdentityResult> outcome);

// `error` as the I/O error that carries it: TimedOut for
// "AuthUnavailableError"; PermissionDenied for an error with an
// authentication reason, a "ValueError" or a "PermissionError"; Other else.
io::IoError rpc_error_to_io(RpcError error);

// The fixed error that replaces a refusal of the peer authenticate callback:
//   "AuthUnavailableError" "peer identity authentication unavailable", the
//       callback's retry hint or 5 seconds; kind TimedOut
//   "PermissionError" "peer identity authentication rejected", the
//       callback's reason or invalid_credential; kind PermissionDenied
io::IoError redact_peer_authentication_error(const RpcError& error);

}  // namespace tazu_rpc::tcp
