/*
 * Decides whether a DER-encoded client certificate is an X.509-SVID of an allowed trust domain
 * and, if so, returns its SPIFFE ID with that domain. CheckX509Svid parses the bytes once, then
 * applies its rules in order and stops at the first one broken, where Refuse logs the rule and
 * supplies the empty result. Each decoded OpenSSL object is owned by a unique_ptr with its
 * matching deleter, so an early return frees it. The rules cover the certificate's own fields;
 * signature and chain are not examined here.
 */
#include "tazu_rpc/tcp/x509_svid.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "logging/log.h"
#include "tazu_rpc/auth/spiffe_proxy.h"

namespace tazu_rpc::tcp {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* b) const { BASIC_CONSTRAINTS_free(b); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* b) const { ASN1_BIT_STRING_free(b); }
};
struct ExtendedKeyUsageFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { EXTENDED_KEY_USAGE_free(e); }
};

std::optional<std::chrono::system_clock::time_point> TimeOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // ASN1_TIME_to_tm fills the fields in UTC, hence timegm; mktime would shift the result by the
  // host's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Decodes the extension `nid`. Absent: found false. Unreadable (malformed or
// repeated): nullptr with found true.
template <typename T>
T* Extension(X509* cert, int nid, int* critical, bool* found) {
  // OpenSSL sets this to -1 for an absent extension, -2 for a repeated one, and otherwise to the
  // critical flag, 0 or 1. A caller that needs a critical extension must therefore compare with 1,
  // not test for non-zero.
  int crit = -1;
  void* value = X509_get_ext_d2i(cert, nid, &crit, nullptr);
  *found = crit != -1;
  if (critical != nullptr) *critical = crit;
  // The cast is unchecked, so T has to be the type OpenSSL decodes for `nid`. The caller owns the
  // returned object.
  return static_cast<T*>(value);
}

// Refuses the certificate, saying at debug which rule it broke: the warning
// of the refused connection only says that it was refused. The rule names
// no part of the certificate.
std::nullopt_t Refuse(std::string_view rule) {
  // The TCP transport's log target, where the refused connection's warning
  // follows.
  logging::Log(logging::Level::kDebug, "tazu_rpc.tcp",
               "client certificate is not an allowed X.509-SVID", {{"rule", std::string(rule)}});
  return std::nullopt;
}

}  // namespace

std::optional<X509Svid> CheckX509Svid(std::span<const uint8_t> der,
                                      const std::set<std::string>& trust_domains,
                                      std::chrono::system_clock::time_point now) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it parsed: 901 bytes holding a 900-byte certificate leave
  // it at offset 900, and the input is refused.
  if (!cert || cursor != der.data() + der.size())
    return Refuse("one DER certificate and nothing after it");

  const auto not_before = TimeOf(X509_get0_notBefore(cert.get()));
  const auto not_after = TimeOf(X509_get0_notAfter(cert.get()));
  // Both ends are inclusive: a `now` equal to either bound passes.
  if (!not_before || !not_after || now < *not_before || now > *not_after) {
    return Refuse("within its validity period");
  }

  bool found = false;
  int san_critical = -1;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      Extension<GENERAL_NAMES>(cert.get(), NID_subject_alt_name, &san_critical, &found));
  if (!names) return Refuse("a readable subject alternative name extension");
  const ASN1_IA5STRING* uri = nullptr;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    // Names of other types are skipped, but a second URI is refused even when it equals the first.
    if (uri != nullptr) return Refuse("exactly one URI name");
    uri = name->d.uniformResourceIdentifier;
  }
  if (uri == nullptr) return Refuse("exactly one URI name");
  // Copied by length, so an embedded NUL stays in the string that is validated instead of cutting
  // it short.
  std::string spiffe_id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
  auto trust_domain = auth::spiffe_proxy::validate_spiffe_id(spiffe_id, trust_domains);
  if (!trust_domain) return Refuse("a SPIFFE ID of an allowed trust domain");

  if (X509_NAME_entry_count(X509_get_subject_name(cert.get())) == 0 && san_critical != 1) {
    return Refuse("a subject, or a critical subject alternative name extension");
  }

  std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(
      Extension<BASIC_CONSTRAINTS>(cert.get(), NID_basic_constraints, nullptr, &found));
  // An absent or unreadable extension also gives a null pointer and is refused.
  if (!constraints || constraints->ca) return Refuse("basic constraints present and not a CA");

  int usage_critical = -1;
  // Bits count from the most significant one of the first byte: 0x80 has digital signature alone
  // and passes, 0x84 adds bit 5 and is refused.
  std::unique_ptr<ASN1_BIT_STRING, BitStringFree> usage(
      Extension<ASN1_BIT_STRING>(cert.get(), NID_key_usage, &usage_critical, &found));
  // Key usage bits: 0 digital signature, 5 certificate signing, 6 CRL signing.
  if (!usage || usage_critical != 1 || !ASN1_BIT_STRING_get_bit(usage.get(), 0) ||
      ASN1_BIT_STRING_get_bit(usage.get(), 5) || ASN1_BIT_STRING_get_bit(usage.get(), 6)) {
    return Refuse("a critical key usage with digital signature and no certificate or CRL signing");
  }

  std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageFree> extended(
      Extension<EXTENDED_KEY_USAGE>(cert.get(), NID_ext_key_usage, nullptr, &found));
  // This extension is optional, and a null `extended` alone cannot tell absent from unreadable;
  // `found` does.
  if (found) {
    if (!extended) return Refuse("an extended key usage with server and client authentication");
    bool server_auth = false;
    bool client_auth = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended.get()); ++i) {
      const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(extended.get(), i));
      server_auth |= nid == NID_server_auth;
      client_auth |= nid == NID_client_auth;
    }
    if (!server_auth || !client_auth) {
      return Refuse("an extended key usage with server and client authentication");
    }
  }
  return X509Svid{std::move(spiffe_id), std::move(*trust_domain)};
}

}  // namespace tazu_rpc::tcp
