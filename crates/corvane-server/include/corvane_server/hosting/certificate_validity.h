// Whether the TCP listener's own certificate is valid now.
//
// An expired (or not yet valid) server certificate loads and serves, and
// every client then refuses the handshake. `check` and start-up say so
// first, with the file and the dates, so that the operator knows which
// certificate to renew before the clients' refusals arrive.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "corvane_server/config/tcp_config.h"

namespace corvane_server::hosting {

struct CertificateOutsideValidity {
  // The chain file as configured (tcp.tls.server_certificate_chain).
  std::string path;
  // The certificate's validity, as "2024-01-05T00:00:00Z".
  std::string not_before;
  std::string not_after;
  // True when `now` is past not_after; false when it is before not_before.
  bool expired = false;

  // "TCP server certificate has expired" or "TCP server certificate is not
  // yet valid": the message of the warning.
  std::string message() const;
  // The message with the file and the dates, for `check`'s standard error.
  std::string line() const;
};

// The chain's first certificate, when `now` lies outside its validity;
// nothing when it lies inside, or when the file cannot be read or parsed
// (loading the TLS settings refuses that, with its own error).
std::optional<CertificateOutsideValidity> server_certificate_outside_validity(
    const config::TcpTlsConfig& tls, std::chrono::system_clock::time_point now);

}  // namespace corvane_server::hosting
