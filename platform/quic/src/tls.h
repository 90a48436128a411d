// TLS of QUIC connections: the endpoint's in-memory certificate and the
// per-connection GnuTLS session with its peer check.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/error.h"
#include "quic/keys.h"

namespace quic::internal {

// What the certificate check of one connection expects and found. The TLS
// session's pointer is a TlsSessionRef, whose first member is the
// ngtcp2_crypto_conn_ref the QUIC library needs.
struct TlsPeer {
  bool server = false;
  std::optional<PublicKey> expected;                // a client requires the id it dialled
  const std::vector<std::string>* alpns = nullptr;  // acceptable protocols
  std::optional<PublicKey> verified;                // set once the peer's certificate passed
  std::string failure;                              // why the check refused, for the local error
};

struct TlsSessionRef {
  ngtcp2_crypto_conn_ref conn_ref;
  TlsPeer* peer;
};

// A self-signed X.509 certificate for the endpoint's Ed25519 key, made in
// memory, with the matching credentials. Shared by all of an endpoint's
// sessions.
class TlsIdentity {
 public:
  static Result<std::unique_ptr<TlsIdentity>> Create(const SecretKey& key);
  ~TlsIdentity();
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// A GnuTLS session set up for QUIC: TLS 1.3 only, the endpoint's certificate,
// mandatory ALPN (the client offers `alpns`, the server accepts any of them),
// the peer certificate required and checked by CheckPeer. The caller frees it
// with gnutls_deinit.
Result<gnutls_session_t> NewTlsSession(const TlsIdentity& identity, bool server,
                                       const std::vector<std::string>& alpns, TlsSessionRef* ref);

// The ALPN the handshake selected ("" when none).
std::string SelectedAlpn(gnutls_session_t session);

}  // namespace quic::internal
