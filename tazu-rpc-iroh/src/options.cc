/*
 * Builds server options through chained calls on an rvalue, each changing the object and moving it
 * into the result. Validation is a separate step that gives one ValueError whichever field is out
 * of range.
 */
#include "tazu_rpc_iroh/options.h"

#include <array>

namespace tazu_rpc_iroh {

IrohServerOptions IrohServerOptions::with_policy(tazu_rpc::auth::identity::PeerAuthenticateFn policy) && {
  this->policy = std::make_shared<const tazu_rpc::auth::identity::PeerAuthenticateFn>(std::move(policy));
  return std::move(*this);
}

IrohServerOptions IrohServerOptions::with_lifecycle(std::shared_ptr<IrohConnectionLifecycle> lifecycle) && {
  this->lifecycle = std::move(lifecycle);
  return std::move(*this);
}

tazu_rpc::Result<void> IrohServerOptions::validate() const {
  // Accepts 1 through kMaxAdmissionPermits, both ends included.
  auto usable_limit = [](uint64_t n) { return n != 0 && n <= kMaxAdmissionPermits; };
  const std::array durations = {handshake_timeout,     first_stream_timeout, stream_idle_timeout,
                                first_request_timeout, drain_timeout,        request_timeout,
                                request_head_timeout};
  bool valid = !issuer.empty();
  // Strictly above zero: a zero timeout is rejected, not taken as unlimited.
  for (auto d : durations) valid = valid && d > std::chrono::nanoseconds::zero();
  // The per-endpoint limit is checked only when set, and max_request_bytes has no upper bound
  // here.
  valid = valid && usable_limit(max_pending_handshakes) && usable_limit(max_active_connections) &&
          (!max_connections_per_endpoint || usable_limit(*max_connections_per_endpoint)) &&
          usable_limit(max_active_streams) && usable_limit(max_streams_per_connection) &&
          max_request_bytes != 0;
  if (!valid) {
    return tazu_rpc::errors::Fail("ValueError",
                                  "Iroh issuer, timeouts, and admission limits must be positive");
  }
  return {};
}

}  // namespace tazu_rpc_iroh
