#include "corvane_server/hosting/configured_files.h"

#include "corvane_server/hosting/iroh_listener.h"
#include "corvane_server/hosting/tcp_tls.h"

namespace corvane_server::hosting {

std::expected<ConfiguredFiles, ProcessError> read_configured_files(const config::Config& config) {
  ConfiguredFiles files;
  if (config.tcp && config.tcp->tls) {
    auto loaded = tcp_mtls_options(*config.tcp->tls);
    if (!loaded)
      return std::unexpected(
          ProcessError::Io(tazu_rpc::io::IoError::Wrapping(std::move(loaded).error())));
    files.tcp_tls = std::move(*loaded);
  }
  if (config.iroh) {
    auto key = read_served_identity_key(config.iroh->secret_key_file);
    if (!key) return std::unexpected(std::move(key).error());
    files.iroh_key = std::move(*key);
  }
  return files;
}

}  // namespace corvane_server::hosting
