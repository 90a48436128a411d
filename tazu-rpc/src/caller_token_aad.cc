/*
 * Builds the byte string that ties a token to its caller: label, NUL, a marker byte, the identity,
 * then an optional evidence binding.
 */
#include "tazu_rpc/caller_token_aad.h"

#include <string>

namespace tazu_rpc {

std::optional<std::string_view> peer_evidence_binding(const auth::AuthContext& caller) {
  auto it = caller.claims.find("peer_evidence_binding");
  if (it == caller.claims.end() || it->second.empty()) return std::nullopt;
  // An empty claim counts as absent. The view borrows from caller.claims and must not outlive it.
  return it->second;
}

std::vector<uint8_t> caller_token_aad(std::string_view label, std::string_view label_with_binding,
                                      const auth::AuthContext& caller) {
  const std::optional<std::string_view> binding = peer_evidence_binding(caller);
  std::string aad(binding ? label_with_binding : label);
  aad.push_back('\0');
  if (caller.authenticated) {
    // The marker, 1 here and 0 below, keeps an authenticated caller's bytes distinct from the
    // anonymous form.
    aad.push_back('\x01');
    aad += caller.domain;
    aad.push_back('\0');
    aad += caller.principal;
  } else {
    aad.push_back('\0');
    aad += "anonymous";
  }
  if (binding) {
    aad.push_back('\0');
    aad += *binding;
  }
  return {aad.begin(), aad.end()};
}

}  // namespace tazu_rpc
