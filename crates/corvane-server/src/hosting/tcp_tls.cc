/*
 * Builds the mutual-TLS settings of the TCP listener from the chain, key and client CA files, the
 * trust domains and a handshake limit. tcp_mtls_options hands the parsed configuration to one
 * load_tcp_tls_config overload, which bounds the timeout and calls the other; that one reads the
 * files in turn, stops at the first failure and gives the parts to the TLS layer. Errors from
 * reading and from building pass through helpers that append configuration keys, paths or a remedy
 * to the text.
 */
#include "corvane_server/hosting/tcp_tls.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "corvane_server/config/config_error.h"
#include "corvane_server/hosting/certificate_files.h"
#include "tazu_rpc/debug_text.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth/spiffe_proxy.h"

namespace corvane_server::hosting {
namespace {

// A file's failure names the file and the key that gave it: the operator
// has three PEM files to tell apart.
template <typename T>
tazu_rpc::Result<T> NamingTheFile(tazu_rpc::Result<T> read, const std::filesystem::path& path,
                                  std::string_view key) {
  if (read) return read;
  tazu_rpc::RpcError error = std::move(read).error();
  config::IoSubject subject{.path = path.string(), .key = "tcp.tls." + std::string(key)};
  // The match is on the quoted form of the path. When the message already holds it, clearing the
  // path keeps the suffix from naming it a second time.
  if (error.message.find(tazu_rpc::DebugQuote(subject.path)) != std::string::npos)
    subject.path.clear();
  error.message += subject.Suffix();
  return std::unexpected(std::move(error));
}

// What to fix, after the TLS layer's own text: which trust domain is wrong
// and how a trust domain is written.
std::string TrustDomainHint(const std::vector<std::string>& trust_domains) {
  // The set holds views into trust_domains, which outlives it, so no name is copied.
  std::set<std::string_view> seen;
  for (const std::string& domain : trust_domains) {
    const std::string quoted = tazu_rpc::DebugQuote(domain);
    if (domain.starts_with("spiffe://")) {
      std::string_view bare = std::string_view(domain).substr(9);
      bare = bare.substr(0, bare.find('/'));
      return " (tcp.tls.trust_domains: " + quoted +
             "; write a trust domain without the scheme, as " + tazu_rpc::DebugQuote(bare) + ")";
    }
    if (!tazu_rpc::auth::spiffe_proxy::valid_trust_domain(domain)) {
      return " (tcp.tls.trust_domains: " + quoted +
             " is not a trust domain: lowercase letters, digits, '.', '-' and '_', as \"example.org\")";
    }
    // The first bad entry in list order decides the hint: for "a.org", "b.org", "a.org" the third
    // insert fails and "a.org" is reported.
    if (!seen.insert(domain).second)
      return " (tcp.tls.trust_domains: " + quoted + " is listed twice)";
  }
  return "";
}

// The certificate and key checks fail on the pair: name both files.
tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> NamingWhatToFix(
    tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> made, const std::filesystem::path& chain,
    const std::filesystem::path& key, const std::vector<std::string>& trust_domains) {
  if (made) return made;
  tazu_rpc::RpcError error = std::move(made).error();
  // Both branches recognise the TLS layer's errors by their wording. If that wording changes, the
  // error still comes back, but without its hint.
  if (error.message.starts_with("invalid TLS server certificate or key: ")) {
    error.message += " (tcp.tls.server_certificate_chain at path " +
                     tazu_rpc::DebugQuote(chain.string()) +
                     ", tcp.tls.server_private_key at path " + tazu_rpc::DebugQuote(key.string()) +
                     "; the key must be the one of the chain's first certificate)";
  } else if (error.message == "direct TCP mTLS trust domains must be valid and unique") {
    error.message += TrustDomainHint(trust_domains);
  }
  return std::unexpected(std::move(error));
}

}  // namespace

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(
    const std::filesystem::path& server_certificate_chain,
    const std::filesystem::path& server_private_key, const std::filesystem::path& client_ca,
    const std::vector<std::string>& trust_domains, std::chrono::seconds handshake_timeout) {
  TAZU_ASSIGN_OR_RETURN(auto chain, NamingTheFile(read_certificates(server_certificate_chain),
                                                  server_certificate_chain, "server_certificate_chain"));
  TAZU_ASSIGN_OR_RETURN(auto key, NamingTheFile(read_private_key(server_private_key),
                                                server_private_key, "server_private_key"));
  TAZU_ASSIGN_OR_RETURN(auto ca_certificates,
                        NamingTheFile(read_certificates(client_ca), client_ca, "client_ca"));
  tazu_rpc::tcp::ClientRootStore roots;
  for (const auto& der : ca_certificates) TAZU_RETURN_NOT_OK(roots.Add(der));
  TAZU_ASSIGN_OR_RETURN(
      auto config,
      NamingWhatToFix(tazu_rpc::tcp::TcpMutualTlsConfig::New(chain, key, roots, trust_domains),
                      server_certificate_chain, server_private_key, trust_domains));
  // Nanoseconds in 64 bits reach about 9,223,372,036 seconds. A longer timeout would overflow once
  // converted to nanoseconds, so it is cut to that; this overload can be called directly and
  // cannot rely on the other one's cap.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return std::move(config).WithHandshakeTimeout(std::min(handshake_timeout, kLongest));
}

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsConfig> load_tcp_tls_config(const config::TcpTlsConfig& tls) {
  // The minimum is taken while the value is still unsigned. Cast first, a setting of 2^64 - 1
  // would turn into -1 second and pass under the upper bound in the other overload.
  constexpr uint64_t kLongest = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  const auto timeout =
      std::chrono::seconds(static_cast<int64_t>(std::min(tls.handshake_timeout_seconds, kLongest)));
  return load_tcp_tls_config(tls.server_certificate_chain, tls.server_private_key, tls.client_ca,
                             tls.trust_domains, timeout);
}

tazu_rpc::Result<tazu_rpc::tcp::TcpMutualTlsOptions> tcp_mtls_options(const config::TcpTlsConfig& tls) {
  TAZU_ASSIGN_OR_RETURN(auto config, load_tcp_tls_config(tls));
  // Only the authenticate function is replaced; the other identity options keep their defaults.
  tazu_rpc::tcp::TcpIdentityOptions identity = tazu_rpc::tcp::TcpIdentityOptions::Default();
  identity.authenticate = std::make_shared<const tazu_rpc::auth::identity::PeerAuthenticateFn>(
      tazu_rpc::auth::identity::peer_identity_authenticator("spiffe"));
  return tazu_rpc::tcp::TcpMutualTlsOptions::New(std::move(config)).WithIdentity(std::move(identity));
}

}  // namespace corvane_server::hosting
