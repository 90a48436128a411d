// One configured target and the client option policy derived from it.
//
// These are the configuration records that the session layer reads; reading
// and validating the configuration file is done elsewhere. Both are plain
// values, immutable once built, safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvane_protocol/option_value.h"

namespace corvane_server::config {

// Hash of text keys that also looks up string_views without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A table under `targets`, named after the target.
struct TargetConfig {
  // A driver library path, a driver name or the path of a ".toml" manifest.
  std::string driver;
  // The driver's initialisation function; absent lets the driver manager
  // choose.
  std::optional<std::string> entrypoint;
  // Options the server sets itself on the database and on every connection,
  // in configuration order.
  std::vector<corvane_protocol::WireOption> database_options;
  std::vector<corvane_protocol::WireOption> connection_options;
  // Clients may set any option of the kind that the server does not set.
  bool allow_client_database_options = false;
  bool allow_client_connection_options = false;
  // Option keys that clients may set.
  std::vector<std::string> allowed_client_database_options;
  std::vector<std::string> allowed_client_connection_options;
  // SQL run, in order, on every new connection of the target.
  std::vector<std::string> init_statements;

  bool operator==(const TargetConfig&) const = default;
};

// Principal name to the targets it may open; "*" stands for every target. No
// authorizer at all (std::nullopt where one is held) means no restriction.
using TargetAuthorizer = std::unordered_map<std::string, KeySet, TextHash, std::equal_to<>>;

// Which option keys of one kind (database or connection) a client may set on
// a target. Keys compare byte for byte: no case folding, no prefixes.
struct ClientOptionPolicy {
  KeySet allowed_keys;
  // Keys of the target's own options of the kind: never settable by clients.
  KeySet server_controlled_keys;
  bool allow_all = false;

  // `allowed` becomes the allowlist, the keys of `server_options` the
  // server-controlled set.
  static ClientOptionPolicy New(bool allow_all, const std::vector<std::string>& allowed,
                                const std::vector<corvane_protocol::WireOption>& server_options);

  // False for a server-controlled key; otherwise allow_all, or whether the key
  // is on the allowlist.
  bool Permits(std::string_view key) const;
  bool IsServerControlled(std::string_view key) const {
    return server_controlled_keys.contains(key);
  }
};

}  // namespace corvane_server::config
