// The optional `tcp` section: one raw TCP listener, plaintext or (with its
// `tls` table) mutual TLS. The PEM files are only named here; start-up reads
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/config/listen_address.h"

namespace corvane_server::config {

struct TcpTlsConfig {
  std::filesystem::path server_certificate_chain;
  std::filesystem::path server_private_key;
  // CA certificates that client certificates must chain to.
  std::filesystem::path client_ca;
  // SPIFFE trust domains whose client identities are accepted, in file order.
  std::vector<std::string> trust_domains;
  uint64_t handshake_timeout_seconds = 5;

  bool operator==(const TcpTlsConfig&) const = default;
};

struct TcpConfig {
  ListenAddress listen;
  // Lets a plaintext listener bind outside loopback.
  bool allow_insecure = false;
  // Present: every connection must complete a mutual-TLS handshake.
  std::optional<TcpTlsConfig> tls;

  bool operator==(const TcpConfig&) const = default;
};

}  // namespace corvane_server::config
