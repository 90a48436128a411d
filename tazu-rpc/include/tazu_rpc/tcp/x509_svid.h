// The X.509-SVID check of a verified client certificate: is the end-entity
// certificate a workload identity of an allowed SPIFFE trust domain?
//
// A pure function of the DER bytes, the allowed domains and the time the
// caller reads; the handshake has already checked the chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace tazu_rpc::tcp {

struct X509Svid {
  // The certificate's one URI name, exactly as it carries it.
  std::string spiffe_id;
  // Its trust domain, one of the allowed ones.
  std::string trust_domain;
};

// The SVID that `der` carries, or nullopt when any rule refuses it: DER with
// nothing after the certificate; `now` within [not before, not after], both
// inclusive; a readable subject alternative name extension with exactly one
// URI that validate_spiffe_id accepts for `trust_domains`; a non-empty
// subject or a critical SAN extension; basic constraints present and not a
// CA; a critical key usage with digital signature and neither certificate
// nor CRL signing; an extended key usage, when present, listing both server
// and client authentication. A refusal logs the broken rule at debug
// ("client certificate is not an allowed X.509-SVID", field `rule`).
std::optional<X509Svid> CheckX509Svid(std::span<const uint8_t> der,
                                      const std::set<std::string>& trust_domains,
                                      std::chrono::system_clock::time_point now);

}  // namespace tazu_rpc::tcp
