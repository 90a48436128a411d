#include "tazu_iroh_transport/endpoint_id.h"

#include "tazu_rpc/auth/identity/peer_identity.h"

namespace tazu_iroh_transport {

// One text form for the whole system: the identity module owns it.
std::string endpoint_id_hex(const std::array<uint8_t, 32>& endpoint_id) {
  return tazu_rpc::auth::identity::endpoint_id_hex(endpoint_id);
}

}  // namespace tazu_iroh_transport
