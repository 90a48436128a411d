/*
 * Turns an endpoint's Ed25519 key into an in-memory certificate and builds the GnuTLS sessions
 * that present it. TlsIdentity::Create comes first; NewTlsSession then attaches its credentials
 * and a per-connection pointer to a session. During the handshake GnuTLS calls CheckPeer, which
 * follows that pointer to the connection's TlsPeer and leaves there either the proven id or the
 * reason for refusing. The identity and the TlsSessionRef therefore have to outlive the session.
 */
#include "tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <ctime>

namespace quic::internal {
namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode and needs TLS 1.3.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

Error TlsError(const std::string& what, int rv) {
  return Error(ErrorKind::kInternal, what + ": " + gnutls_strerror(rv));
}

// Accepts exactly one certificate with an Ed25519 key and nothing else about
// it: the handshake's CertificateVerify proves the peer holds the key, and the
// key is the peer's identity. Names, dates and issuers carry no meaning here.
int CheckPeer(gnutls_session_t session) {
  auto* ref = static_cast<TlsSessionRef*>(gnutls_session_get_ptr(session));
  TlsPeer& peer = *ref->peer;
  // A nonzero return makes GnuTLS abort the handshake. The code alone can't say which check
  // refused, so the text goes into peer.failure first.
  auto refuse = [&](std::string why) {
    peer.failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  std::string alpn = SelectedAlpn(session);
  bool alpn_ok = false;
  for (const auto& a : *peer.alpns) alpn_ok = alpn_ok || a == alpn;
  if (!alpn_ok) return refuse("no common application protocol (ALPN)");

  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return refuse("the peer presented no certificate");
  if (count != 1) return refuse("the peer presented more than one certificate");
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return refuse("cannot parse the peer certificate");
  // From here on crt is allocated, so a refusal is kept in result and falls through to the deinit
  // at the end instead of returning.
  int result = 0;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
    result = refuse("cannot parse the peer certificate");
  } else if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    result = refuse("the peer certificate does not hold an Ed25519 key");
  } else {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    // The size check guards the copy below, which fills a fixed array of PublicKey::kSize bytes.
    // Both datums start out empty, so the frees at the end also work after a failed read.
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0 || x.size != PublicKey::kSize) {
      result = refuse("cannot read the peer certificate's Ed25519 key");
    } else {
      std::array<uint8_t, PublicKey::kSize> bytes;
      std::copy(x.data, x.data + x.size, bytes.begin());
      PublicKey id(bytes);
      // With no expected id, a single readable Ed25519 certificate is enough, and its key becomes
      // the peer's id.
      if (peer.expected && *peer.expected != id) {
        result = refuse("the peer is " + id.ToHex() + ", not the dialled endpoint " +
                        peer.expected->ToHex());
      } else {
        peer.verified = id;
      }
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace

std::string SelectedAlpn(gnutls_session_t session) {
  // The datum points into memory the session owns, hence the copy into a string.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::Create(const SecretKey& key) {
  std::unique_ptr<TlsIdentity> identity(new TlsIdentity());
  gnutls_x509_privkey_t xkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (xkey) gnutls_x509_privkey_deinit(xkey);
  };
  int rv = gnutls_x509_privkey_init(&xkey);
  if (rv < 0) return std::unexpected(TlsError("private key", rv));
  auto pub = key.public_key().bytes();
  auto seed = key.bytes();
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before the result is looked at, so the local copy of the seed is erased when the import
  // fails too.
  sodium_memzero(seed.data(), seed.size());
  if (rv < 0) {
    cleanup();
    return std::unexpected(TlsError("import Ed25519 key", rv));
  }
  // Certificate: X.509 v3, random positive 16-byte serial, subject and issuer
  // CN = the endpoint id in hex, valid from an hour ago with no well-defined
  // expiry, not a CA, key usage digital signature, self-signed.
  std::array<uint8_t, 16> serial;
  randombytes_buf(serial.data(), serial.size());
  // Clearing the top bit keeps the DER integer positive, and setting the lowest keeps the first
  // byte nonzero, so the encoded length stays 16: 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] = (serial[0] & 0x7f) | 0x01;
  std::string cn = key.public_key().ToHex();
  rv = gnutls_x509_crt_init(&crt);
  // After a failure the remaining steps are skipped and rv keeps the failing code, which is
  // reported once after the cleanup.
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
  if (rv >= 0)
    rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rv >= 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0)
    rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, xkey);
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Signing follows the field setters because the signature covers them; a field changed later
  // would invalidate it. Passing crt as its own issuer makes it self-signed.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, xkey, GNUTLS_DIG_SHA512, 0);
  if (rv >= 0) rv = gnutls_certificate_allocate_credentials(&identity->credentials_);
  if (rv >= 0) rv = gnutls_certificate_set_x509_key(identity->credentials_, &crt, 1, xkey);
  // The credentials hold their own copy of certificate and key, so these handles are released on
  // success as well.
  cleanup();
  if (rv < 0) return std::unexpected(TlsError("make certificate", rv));
  gnutls_certificate_set_verify_function(identity->credentials_, CheckPeer);
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> NewTlsSession(const TlsIdentity& identity, bool server,
                                       const std::vector<std::string>& alpns, TlsSessionRef* ref) {
  gnutls_session_t session = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return std::unexpected(TlsError("TLS session", rv));
  // rv is captured by reference and read when fail runs, so a step that yields no GnuTLS code has
  // to set rv first.
  auto fail = [&](const char* what) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return std::unexpected(TlsError(what, rv));
  };
  gnutls_session_set_ptr(session, ref);
  if (server ? ngtcp2_crypto_gnutls_configure_server_session(session) != 0
             : ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    rv = GNUTLS_E_INTERNAL_ERROR;
    return fail("configure QUIC TLS session");
  }
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0)
    return fail("TLS priority");
  // GnuTLS stores a pointer to the credentials, not a copy, so the identity must stay alive until
  // the session is freed.
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0) {
    return fail("TLS credentials");
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (protos.empty()) {
    rv = GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return fail("ALPN");
  }
  if ((rv = gnutls_alpn_set_protocols(session, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY)) < 0) {
    return fail("ALPN");
  }
  // A server doesn't ask for a client certificate by default; without this CheckPeer would have no
  // client key to identify.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  return session;
}

}  // namespace quic::internal
