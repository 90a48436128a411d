/*
 * Supplies session and transport ids as random version 4 UUIDs.
 */
#include "corvane_server/session/ids.h"

#include "tazu_rpc/crypto/uuid.h"

namespace corvane_server::session {

std::string new_uuid_v4() { return tazu_rpc::crypto::RandomUuidV4(); }

}  // namespace corvane_server::session
