// The optional `iroh` section: the peer-to-peer QUIC endpoint's identity,
// access policy and limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane_server::config {

struct IrohConfig {
  // Issuer of the peer identities the QUIC handshake produces.
  std::string issuer;
  // The endpoint's identity key file.
  std::filesystem::path secret_key_file;
  // Where the endpoint id and bound addresses are written after binding.
  std::optional<std::filesystem::path> endpoint_info_file;
  // Peer endpoint id (64 lowercase hex characters) to principal.
  std::unordered_map<std::string, std::string> principals;
  // Configured targets open to every peer.
  std::vector<std::string> public_targets;
  bool disable_relays = false;
  size_t max_active_streams = 1024;
  size_t max_active_streams_per_connection = 64;
  // Absent: the server's session_ttl_seconds.
  std::optional<uint64_t> stream_idle_timeout_seconds;
  // Absent: the endpoint's own default.
  std::optional<uint64_t> connection_idle_timeout_seconds;

  bool operator==(const IrohConfig&) const = default;
};

}  // namespace corvane_server::config
