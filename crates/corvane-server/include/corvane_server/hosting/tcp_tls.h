// The TCP listener's mutual-TLS configuration and options from the
// `tcp.tls` files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_server/config/tcp_config.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace corvane_server::hosting {

// Reads the server chain, then its key, then the client CAs; makes the CAs
// trust anchors; builds the configuration for `trust_domains` with the given
// handshake timeout. The first error met is returned; that of a file ends
// with its path and key: ` at path "ca.pem" (tcp.tls.client_ca)`.
tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(
    const std::filesystem::path& server_certificate_chain,
    const std::filesystem::path& server_private_key, const std::filesystem::path& client_ca,
    const std::vector<std::string>& trust_domains, std::chrono::seconds handshake_timeout);

// The same from the `tcp.tls` section; a timeout too long to count in
// nanoseconds is taken as the longest one that can.
tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(const config::TcpTlsConfig& tls);

// The listener's mutual-TLS options from the section: the loaded
// configuration with the default identity options, whose authenticate
// callback makes callers of their X.509-SVIDs as the provider "spiffe".
tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsOptions> tcp_mtls_options(const config::TcpTlsConfig& tls);

}  // namespace corvane_server::hosting
