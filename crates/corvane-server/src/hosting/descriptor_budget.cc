#include "corvane_server/hosting/descriptor_budget.h"

#include <algorithm>

namespace corvane_server::hosting {
namespace {

uint64_t SaturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingProduct(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

SessionBudget share_descriptors(const DescriptorDemand& demand) {
  uint64_t taken = kProcessDescriptorReserve;
  taken = SaturatingSum(taken, demand.http_connections);
  taken = SaturatingSum(taken, demand.http_refusals);
  taken = SaturatingSum(taken, SaturatingProduct(demand.tcp_connections, demand.tcp_descriptors_per_connection));
  taken = SaturatingSum(taken, demand.tcp_drains);
  taken = SaturatingSum(taken, demand.tcp_address_line);
  if (demand.peer_to_peer) taken = SaturatingSum(taken, kPeerToPeerDescriptors);

  SessionBudget budget;
  budget.session_descriptors = demand.descriptor_limit > taken ? demand.descriptor_limit - taken : 0;
  // A process that cannot hold one session still serves one; the start-up
  // log says how far below the configured quota it is.
  budget.max_sessions = std::clamp<uint64_t>(budget.session_descriptors / kDescriptorsPerSession, 1,
                                             std::max<uint64_t>(demand.max_sessions, 1));
  budget.max_unidentified_sessions =
      demand.identities_configured ? std::max<uint64_t>(budget.max_sessions / 2, 1) : budget.max_sessions;
  budget.max_sessions_per_principal = demand.max_sessions_per_principal;
  if (budget.max_sessions < demand.max_sessions) {
    // What is left to the configured principals when the unidentified
    // callers hold their whole share; without identities nobody is
    // configured and their share is the whole.
    const uint64_t configured_room = demand.identities_configured
                                         ? budget.max_sessions - budget.max_unidentified_sessions
                                         : budget.max_sessions;
    budget.max_sessions_per_principal = std::clamp<uint64_t>(
        configured_room / 2, 1, std::max<uint64_t>(demand.max_sessions_per_principal, 1));
  }
  budget.max_sessions_per_unidentified_caller = std::clamp<uint64_t>(
      budget.max_unidentified_sessions / 4, 1, std::max<uint64_t>(budget.max_sessions_per_principal, 1));
  return budget;
}

}  // namespace corvane_server::hosting
