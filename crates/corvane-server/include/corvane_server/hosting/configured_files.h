// The files a configuration names, read and parsed as serving needs them:
// the `tcp.tls` certificate chain, private key and client CA (made into the
// TCP listener's mutual-TLS options) and the `iroh` identity key.
//
// `serve` reads them through this before it binds anything, and `check`
// reads them the same way without serving, so both refuse a missing or
// unusable file with the same error. The endpoint-info file is not read: the
// endpoint writes it once bound.
#pragma once

#include <expected>
#include <optional>

#include "corvane_server/config/config.h"
#include "corvane_server/hosting/process_error.h"
#include "quic/keys.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace corvane_server::hosting {

struct ConfiguredFiles {
  // Present with `tcp.tls`.
  std::optional<tazu_rpc::tcp::TcpMutualTlsOptions> tcp_tls;
  // Present with `iroh`.
  std::optional<quic::SecretKey> iroh_key;
};

// The `tcp.tls` files first, then the identity key; the first failure is
// the error: the loader's (an I/O error of kind other carrying it, naming
// the file and its key) or the key reader's (see iroh_listener.h).
std::expected<ConfiguredFiles, ProcessError> read_configured_files(const config::Config& config);

}  // namespace corvane_server::hosting
