/*
 * Decides whether a client may set an option: New collects the configured keys into sets, and
 * Permits looks a key up in them.
 */
#include "corvane_server/config/target_config.h"

namespace corvane_server::config {

ClientOptionPolicy ClientOptionPolicy::New(bool allow_all, const std::vector<std::string>& allowed,
                                           const std::vector<corvane_protocol::WireOption>& server_options) {
  ClientOptionPolicy policy;
  policy.allow_all = allow_all;
  policy.allowed_keys.insert(allowed.begin(), allowed.end());
  for (const auto& option : server_options) policy.server_controlled_keys.insert(option.key);
  return policy;
}

bool ClientOptionPolicy::Permits(std::string_view key) const {
  // Tested first, so a key the server sets stays refused even under allow_all.
  if (server_controlled_keys.contains(key)) return false;
  return allow_all || allowed_keys.contains(key);
}

}  // namespace corvane_server::config
