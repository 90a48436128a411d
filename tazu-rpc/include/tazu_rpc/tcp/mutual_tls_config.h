// The immutable mutual-TLS configuration of a TCP listener: the allowed
// SPIFFE trust domains, the shared TLS server context and the handshake
// time limit.
//
// The context speaks TLS 1.2 and 1.3, requires a client certificate on every
// connection and verifies it against the client roots (no revocation lists),
// presents one certificate chain whatever name a client asks for, offers no
// application protocols and resumes no sessions: every connection presents
// its certificate and is checked afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/tcp/identity_options.h"

// OpenSSL's context type, kept opaque here.
struct ssl_ctx_st;

namespace tazu_rpc::tcp {

using CertificateDer = std::vector<uint8_t>;

// A private key as its PEM section held it.
struct PrivateKeyDer {
  enum class Form { kPkcs1, kPkcs8, kSec1 };
  Form form;
  std::vector<uint8_t> der;
};

// Trust anchors for client certificates.
class ClientRootStore {
 public:
  // Adds one DER certificate; fails with the TLS library's error text when
  // it cannot serve as an anchor.
  Result<void> Add(std::span<const uint8_t> der);
  bool empty() const { return roots_.empty(); }
  const std::vector<CertificateDer>& roots() const { return roots_; }

 private:
  std::vector<CertificateDer> roots_;
};

class TcpMutualTlsConfig {
 public:
  // Checks, in order, each failure a "ValueError":
  //   "direct TCP mTLS requires a server certificate and client trust roots"
  //   "direct TCP mTLS trust domains must be valid and unique"
  //   "direct TCP mTLS requires an allowed SPIFFE trust domain"
  //   "invalid client trust roots: " + the TLS library's text
  //   "invalid TLS versions: " + the TLS library's text
  //   "invalid TLS server certificate or key: " + the TLS library's text
  // The handshake timeout starts at 5 seconds.
  static Result<TcpMutualTlsConfig> New(const std::vector<CertificateDer>& chain,
                                        const PrivateKeyDer& key, const ClientRootStore& client_roots,
                                        const std::vector<std::string>& trust_domains);

  // The configuration with another handshake timeout, or "ValueError"
  // "direct TCP mTLS handshake timeout must be positive" for zero.
  Result<TcpMutualTlsConfig> WithHandshakeTimeout(std::chrono::nanoseconds timeout) &&;

  const std::set<std::string>& trust_domains() const { return trust_domains_; }
  // The shared server context; connections make their SSL objects from it.
  ssl_ctx_st* server_context() const { return server_config_.get(); }
  std::chrono::nanoseconds handshake_timeout() const { return handshake_timeout_; }

 private:
  TcpMutualTlsConfig() = default;

  std::set<std::string> trust_domains_;
  std::shared_ptr<ssl_ctx_st> server_config_;
  std::chrono::nanoseconds handshake_timeout_ = std::chrono::seconds(5);
};

struct TcpMutualTlsOptions {
  TcpIdentityOptions identity;
  TcpMutualTlsConfig tls;

  // Default identity options with `tls`.
  static TcpMutualTlsOptions New(TcpMutualTlsConfig tls) {
    return {TcpIdentityOptions::Default(), std::move(tls)};
  }
  TcpMutualTlsOptions WithIdentity(TcpIdentityOptions options) && {
    identity = std::move(options);
    return std::move(*this);
  }
};

}  // namespace tazu_rpc::tcp
