// The associated data that binds a sealed token of the HTTP transport
// (stream call and state tokens, sticky-session tokens) to its caller, so
// that a token opens only for the caller it was issued to:
//   the label and a zero byte;
//   0x01, the domain, 0x00 and the principal for an authenticated caller,
//   else 0x00 and "anonymous";
//   with a peer-evidence binding, 0x00 and the binding.
// Each token kind has two labels, one for callers with a binding and one
// for callers without, so that no caller's data is a prefix of another's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth_context.h"

namespace tazu_rpc {

// The caller's non-empty "peer_evidence_binding" claim, if any.
std::optional<std::string_view> peer_evidence_binding(const auth::AuthContext& caller);

std::vector<uint8_t> caller_token_aad(std::string_view label, std::string_view label_with_binding,
                                      const auth::AuthContext& caller);

}  // namespace tazu_rpc
