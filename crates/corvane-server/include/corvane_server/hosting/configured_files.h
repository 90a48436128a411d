// The files a configuration names, read and parsed as serving reads them:
// the `tcp.tls` certificate chain, private key and client CA (made into the
// TCP listener's mutual-TLS options) and the `iroh` identity key.
//
// Serving reads each where its listener starts, through the readers below;
// `check` reads them all through the same readers without serving, so both
// refuse a missing or unusable file with the same error. The endpoint-info
// file is not read: the endpoint writes it once bound.
#pragma once

#include <expected>

#include "corvane_server/config/config.h"
#include "corvane_server/config/tcp_config.h"
#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace corvane_server::hosting {

// The listener's mutual-TLS options from the `tcp.tls` files
// (tcp_mtls_options); a loader failure, which names the file and its key,
// becomes an I/O error of kind other carrying it.
std::expected<tazu_rpc::tcp::TcpMutualTlsOptions, ProcessError> read_tcp_tls_files(
    const config::TcpTlsConfig& tls);

// Every file of `config` as serving would read it, in serving's order: the
// `tcp.tls` files, then the identity key (read_served_identity_key, with
// its warning about a key readable by others). Keeps nothing it read; the
// first failure is the error.
ProcessResult read_configured_files(const config::Config& config);

}  // namespace corvane_server::hosting
