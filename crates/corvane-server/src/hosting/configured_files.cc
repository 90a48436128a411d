/*
 * Reads the TLS and iroh key files named by the configuration and reports the first failure, TLS
 * before iroh.
 */
#include "corvane_server/hosting/configured_files.h"

#include "corvane_server/hosting/iroh_listener.h"
#include "corvane_server/hosting/tcp_tls.h"

namespace corvane_server::hosting {

std::expected<tazu_rpc::tcp::TcpMutualTlsOptions, ProcessError> read_tcp_tls_files(
    const config::TcpTlsConfig& tls) {
  auto loaded = tcp_mtls_options(tls);
  if (!loaded)
    return std::unexpected(ProcessError::Io(tazu_rpc::io::IoError::Wrapping(std::move(loaded).error())));
  return std::move(*loaded);
}

// The loaded contents are discarded; only success or the error counts. A section that is absent is
// skipped, so a configuration with neither succeeds.
ProcessResult read_configured_files(const config::Config& config) {
  if (config.tcp && config.tcp->tls) {
    if (auto read = read_tcp_tls_files(*config.tcp->tls); !read) return std::unexpected(std::move(read).error());
  }
  if (config.iroh) {
    if (auto key = read_served_identity_key(config.iroh->secret_key_file); !key)
      return std::unexpected(std::move(key).error());
  }
  return {};
}

}  // namespace corvane_server::hosting
