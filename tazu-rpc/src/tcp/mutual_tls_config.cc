/*
 * Builds the server side of mutual TLS for direct TCP: a TLS context that demands a client
 * certificate, and the store of roots that client chains are checked against. New checks its plain
 * inputs first, loads the roots into a store, hands that to the context, then installs the
 * server's leaf, chain and key. A config comes out only when every step succeeded; each failure is
 * a ValueError, with the TLS library's own text where it queued one.
 */
#include "tazu_rpc/tcp/mutual_tls_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

#include "tazu_rpc/auth/spiffe_proxy.h"

namespace tazu_rpc::tcp {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The text of the oldest queued TLS library error (clearing the queue), or
// `fallback` when none is queued.
std::string TakeTlsError(std::string_view fallback) {
  // This removes only the oldest entry. Without the clear, entries left over from this failure
  // would be reported as the cause of a later one on the same thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

X509Ptr ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it parsed, so a 900-byte certificate followed by 4 stray
  // bytes stops at 900 of 904 and is refused. No library error is queued then, and callers report
  // their fallback text.
  if (cert && cursor != der.data() + der.size()) cert.reset();
  return cert;
}

// The caller owns the returned key and must free it; null means it did not parse.
EVP_PKEY* ParseKey(const PrivateKeyDer& key) {
  const unsigned char* cursor = key.der.data();
  const long size = static_cast<long>(key.der.size());
  switch (key.form) {
    // PKCS#1 and SEC 1 structures do not name their algorithm the way PKCS#8 does, so the key type
    // has to be given for these two.
    case PrivateKeyDer::Form::kPkcs1: return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, size);
    case PrivateKeyDer::Form::kSec1: return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, size);
    case PrivateKeyDer::Form::kPkcs8: return d2i_AutoPrivateKey(nullptr, &cursor, size);
  }
  return nullptr;
}

}  // namespace

Result<void> ClientRootStore::Add(std::span<const uint8_t> der) {
  ERR_clear_error();
  if (!ParseCertificate(der)) {
    return errors::Fail("ValueError", TakeTlsError("certificate is not valid DER X.509"));
  }
  // Parsing was only a check: the DER bytes are kept, and New parses them again for its store.
  roots_.emplace_back(der.begin(), der.end());
  return {};
}

Result<TcpMutualTlsConfig> TcpMutualTlsConfig::New(const std::vector<CertificateDer>& chain,
                                                   const PrivateKeyDer& key,
                                                   const ClientRootStore& client_roots,
                                                   const std::vector<std::string>& trust_domains) {
  if (chain.empty() || client_roots.empty()) {
    return errors::Fail("ValueError",
                        "direct TCP mTLS requires a server certificate and client trust roots");
  }
  TcpMutualTlsConfig config;
  for (const std::string& domain : trust_domains) {
    // The insert doubles as the duplicate test, so a domain listed twice fails at its second
    // entry.
    if (!auth::spiffe_proxy::valid_trust_domain(domain) || !config.trust_domains_.insert(domain).second) {
      return errors::Fail("ValueError", "direct TCP mTLS trust domains must be valid and unique");
    }
  }
  if (config.trust_domains_.empty()) {
    return errors::Fail("ValueError", "direct TCP mTLS requires an allowed SPIFFE trust domain");
  }

  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return errors::Fail("ValueError", "invalid client trust roots: " + TakeTlsError("no store"));
  }
  for (const CertificateDer& der : client_roots.roots()) {
    X509Ptr root = ParseCertificate(der);
    // The store takes its own reference, so `root` may be released each turn. The store itself is
    // a raw pointer until the context takes it, so each early return before that must free it.
    if (!root || X509_STORE_add_cert(store, root.get()) != 1) {
      X509_STORE_free(store);
      return errors::Fail("ValueError",
                          "invalid client trust roots: " + TakeTlsError("unusable certificate"));
    }
  }

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    X509_STORE_free(store);
    return errors::Fail("ValueError", "invalid TLS versions: " + TakeTlsError("refused"));
  }
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns the store now
  // SSL_VERIFY_PEER alone would let a client without a certificate finish the handshake; the
  // second flag makes that a failure.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // No tickets and no cache: each connection is verified in full.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Under TLS 1.3 SSL_OP_NO_TICKET still lets stateful tickets go out, so their number is set to
  // zero as well.
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  const auto key_error = [](std::string_view fallback) {
    return errors::Fail("ValueError", "invalid TLS server certificate or key: " + TakeTlsError(fallback));
  };
  X509Ptr leaf = ParseCertificate(chain.front());
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return key_error("unusable server certificate");
  }
  // The front entry is the leaf, installed above. It must come first, because chain certificates
  // attach to the context's current certificate.
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr link = ParseCertificate(chain[i]);
    if (!link || SSL_CTX_add1_chain_cert(ctx.get(), link.get()) != 1) {
      return key_error("unusable chain certificate");
    }
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(ParseKey(key), EVP_PKEY_free);
  // The key goes in after the leaf, so that the final check can compare the two.
  if (!pkey || SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return key_error("unusable private key");
  }
  config.server_config_ = std::move(ctx);
  return config;
}

// Consumes the config it is called on; a zero or negative time-out fails before anything changes.
Result<TcpMutualTlsConfig> TcpMutualTlsConfig::WithHandshakeTimeout(std::chrono::nanoseconds timeout) && {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return errors::Fail("ValueError", "direct TCP mTLS handshake timeout must be positive");
  }
  handshake_timeout_ = timeout;
  return std::move(*this);
}

}  // namespace tazu_rpc::tcp
