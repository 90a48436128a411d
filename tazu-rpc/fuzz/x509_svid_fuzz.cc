// Fuzz target over the X.509-SVID check of client certificates and the
// SPIFFE ID rules under it.
//
// Byte 0 picks the mode:
//   0  the rest is DER, checked as it is;
//   1  the rest describes a certificate that the target builds and signs:
//      byte 1 and 2 are flags (subject, SAN critical, basic constraints and
//      CA, key usage and its criticality, extended key usage and its two
//      purposes, a DNS name, a second URI, the time of the check), byte 3
//      the key usage bits, the remainder the URI;
//   2  the rest is a SPIFFE ID text.
// In mode 1 the verdict must equal the rules applied to the description;
// in mode 2 the verdict must equal a reference reader of the ID's grammar,
// and a refusal must be one of the four documented texts. Any accepted
// certificate names a member of the allowed domains, its ID passes
// validate_spiffe_id alone, and one byte more after the DER is refused.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth/spiffe_proxy.h"
#include "tazu_rpc/tcp/x509_svid.h"

namespace {

using namespace tazu_rpc;
using std::chrono::system_clock;

void Require(bool condition) {
  if (!condition) std::abort();
}

const std::set<std::string>& Domains() {
  static const std::set<std::string> domains = {"td.example", "example.org", "a"};
  return domains;
}

// 2030-01-01T00:00:00Z and a day later.
constexpr time_t kNotBefore = 1'893'456'000;
constexpr time_t kNotAfter = kNotBefore + 86'400;
const system_clock::time_point kTimes[] = {
    system_clock::from_time_t(kNotBefore - 1), system_clock::from_time_t(kNotBefore),
    system_clock::from_time_t(kNotBefore + 43'200), system_clock::from_time_t(kNotAfter),
    system_clock::from_time_t(kNotAfter + 1)};

bool ReferenceSpiffeId(std::string_view id, std::string* domain) {
  if (id.empty() || id.size() > 2048 || !id.starts_with("spiffe://")) return false;
  for (char c : id) {
    if (c < 0x20 || c > 0x7E || c == '%') return false;
  }
  const std::string_view rest = id.substr(9);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view td = rest.substr(0, slash);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (td.empty() || td.size() > 255 || !alnum(td.front()) || !alnum(td.back())) return false;
  for (char c : td) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  if (!Domains().contains(std::string(td))) return false;
  std::string_view path = rest.substr(slash + 1);
  while (true) {
    const size_t next = path.find('/');
    const std::string_view segment = path.substr(0, next);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
    }
    if (next == std::string_view::npos) break;
    path.remove_prefix(next + 1);
  }
  *domain = std::string(td);
  return true;
}

void CheckId(std::string_view id) {
  std::string domain;
  const bool expected = ReferenceSpiffeId(id, &domain);
  auto verdict = auth::spiffe_proxy::validate_spiffe_id(id, Domains());
  Require(verdict.has_value() == expected);
  if (verdict) {
    Require(*verdict == domain);
    return;
  }
  const std::string& m = verdict.error().message;
  Require(verdict.error().error_type == "ValueError");
  Require(m == "invalid SPIFFE ID size or encoding" || m == "SPIFFE ID requires a workload path" ||
          m == "SPIFFE trust domain is invalid or not allowed" || m == "SPIFFE path is not canonical");
}

void CheckDer(std::span<const uint8_t> der, system_clock::time_point now) {
  auto svid = tcp::CheckX509Svid(der, Domains(), now);
  if (!svid) return;
  Require(Domains().contains(svid->trust_domain));
  Require(svid->spiffe_id.starts_with("spiffe://" + svid->trust_domain + "/"));
  auto alone = auth::spiffe_proxy::validate_spiffe_id(svid->spiffe_id, Domains());
  Require(alone && *alone == svid->trust_domain);
  std::vector<uint8_t> longer(der.begin(), der.end());
  longer.push_back(0);
  Require(!tcp::CheckX509Svid(longer, Domains(), now));
}

EVP_PKEY* Key() {
  static EVP_PKEY* key = [] {
    static const uint8_t seed[32] = {7};
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

constexpr std::string_view kSecondUri = "spiffe://td.example/other";

GENERAL_NAME* Name(int type, std::string_view text) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
  GENERAL_NAME_set0_value(name, type, value);
  return name;
}

void Built(std::span<const uint8_t> input) {
  if (input.size() < 3) return;
  const uint8_t a = input[0], b = input[1], usage_bits = input[2];
  const std::string_view uri(reinterpret_cast<const char*>(input.data() + 3), input.size() - 3);
  const bool subject = a & 1, san_critical = a & 2, constraints = a & 4, ca = a & 8, usage = a & 16,
             usage_critical = a & 32, extended = a & 64, server_auth = a & 128;
  const bool client_auth = b & 1, dns = b & 2, second_uri = b & 4, no_uri = b & 8;
  const system_clock::time_point now = kTimes[(b >> 4) % std::size(kTimes)];

  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), kNotBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert), kNotAfter);
  X509_NAME* name = X509_get_subject_name(cert);
  if (subject) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("w"),
                               1, -1, 0);
  }
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, Key());

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (dns) sk_GENERAL_NAME_push(names, Name(GEN_DNS, "app.td.example"));
  if (!no_uri) sk_GENERAL_NAME_push(names, Name(GEN_URI, uri));
  if (second_uri) sk_GENERAL_NAME_push(names, Name(GEN_URI, kSecondUri));
  const bool has_san = sk_GENERAL_NAME_num(names) > 0;
  if (has_san)
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, san_critical, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (constraints) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = ca ? 0xFF : 0;
    X509_add1_ext_i2d(cert, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
  }
  if (usage) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    for (int bit = 0; bit < 8; ++bit) ASN1_BIT_STRING_set_bit(bits, bit, (usage_bits >> bit) & 1);
    X509_add1_ext_i2d(cert, NID_key_usage, bits, usage_critical, X509V3_ADD_DEFAULT);
    ASN1_BIT_STRING_free(bits);
  }
  if (extended) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    if (server_auth) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    if (client_auth) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth));
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_code_sign));
    X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
    sk_ASN1_OBJECT_free(eku);
  }
  Require(X509_sign(cert, Key(), nullptr) > 0);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  X509_free(cert);
  Require(length > 0);
  const std::span<const uint8_t> bytes(der, static_cast<size_t>(length));

  // The one URI the certificate carries, if it carries exactly one.
  const int uris = (no_uri ? 0 : 1) + (second_uri ? 1 : 0);
  const std::string_view only_uri = no_uri ? kSecondUri : uri;
  std::string domain;
  const bool expected = now >= kTimes[1] && now <= kTimes[3] && uris == 1 &&
                        ReferenceSpiffeId(only_uri, &domain) && (subject || san_critical) &&
                        constraints && !ca && usage && usage_critical && (usage_bits & 1) &&
                        !(usage_bits & 0x20) && !(usage_bits & 0x40) &&
                        (!extended || (server_auth && client_auth));
  auto svid = tcp::CheckX509Svid(bytes, Domains(), now);
  Require(svid.has_value() == expected);
  if (svid) Require(svid->spiffe_id == only_uri && svid->trust_domain == domain);
  CheckDer(bytes, now);
  OPENSSL_free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckDer(rest, kTimes[2]); break;
    case 1: Built(rest); break;
    case 2:
      CheckId(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
  }
  return 0;
}
