/*
 * Checks whether the server's TCP certificate is valid at a given moment and words the warning if
 * it is not. The first certificate of the configured chain is decoded, and its two dates are
 * compared with the clock as epoch seconds, then kept as text in the result for line() to print.
 */
#include "corvane_server/hosting/certificate_validity.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "corvane_server/hosting/certificate_files.h"
#include "tazu_rpc/debug_text.h"

namespace corvane_server::hosting {
namespace {

// Seconds since the epoch of an ASN.1 time, or nothing when it cannot be
// read.
std::optional<int64_t> EpochSeconds(const ASN1_TIME* time) {
  struct tm parts {};
  // The null check matters: ASN1_TIME_to_tm fills in the current time when given null.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return static_cast<int64_t>(::timegm(&parts));
}

std::string Rfc3339(int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  struct tm parts {};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string CertificateOutsideValidity::message() const {
  return expired ? "TCP server certificate has expired" : "TCP server certificate is not yet valid";
}

std::string CertificateOutsideValidity::line() const {
  return message() + ": tcp.tls.server_certificate_chain at path " + tazu_rpc::DebugQuote(path) +
         " is valid from " + not_before + " to " + not_after + "; clients will refuse it";
}

// An empty result means either that the certificate is within its dates or that it could not be
// read or decoded, so it is no proof of validity.
std::optional<CertificateOutsideValidity> server_certificate_outside_validity(
    const config::TcpTlsConfig& tls, std::chrono::system_clock::time_point now) {
  auto chain = read_certificates(tls.server_certificate_chain);
  if (!chain || chain->empty()) return std::nullopt;
  const std::vector<uint8_t>& der = chain->front();
  // d2i_X509 advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
  if (!leaf) return std::nullopt;
  const std::optional<int64_t> not_before = EpochSeconds(X509_get0_notBefore(leaf.get()));
  const std::optional<int64_t> not_after = EpochSeconds(X509_get0_notAfter(leaf.get()));
  if (!not_before || !not_after) return std::nullopt;
  const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both ends are inclusive. With not_after at 1000, second 1000 is still valid and 1001 is
  // reported as expired; a time before not_before is reported with expired false.
  if (at >= *not_before && at <= *not_after) return std::nullopt;
  return CertificateOutsideValidity{.path = tls.server_certificate_chain.string(),
                                    .not_before = Rfc3339(*not_before),
                                    .not_after = Rfc3339(*not_after),
                                    .expired = at > *not_after};
}

}  // namespace corvane_server::hosting
