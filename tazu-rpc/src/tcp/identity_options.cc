/*
 * Checks the TCP identity options for usable limits and for combinations that fit together, and
 * returns the first failure found.
 */
#include "tazu_rpc/tcp/identity_options.h"

#include <string_view>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::tcp {
namespace {

bool HasControls(std::string_view text) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and so count them
  // as controls.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::expected<void, io::IoError> TcpIdentityOptions::Validate() const {
  using io::IoError;
  using io::IoErrorKind;
  // The byte limit has a floor above one: 15 is refused, 16 passes.
  if (proxy_protocol_timeout <= std::chrono::nanoseconds::zero() ||
      identity_timeout <= std::chrono::nanoseconds::zero() || max_proxy_protocol_bytes < 16 ||
      max_concurrent_resolutions == 0) {
    return std::unexpected(
        IoError(IoErrorKind::kInvalidInput, "TCP proxy and identity limits must be positive"));
  }
  if (require_proxy_protocol) {
    if (trusted_proxies.empty()) {
      return std::unexpected(IoError(IoErrorKind::kInvalidInput,
                                     "PROXY v2 requires at least one exact trusted proxy address"));
    }
    // Bytes at or above 0x80 belong to multi-byte UTF-8 characters; the
    // C1 controls among them are accepted.
    if (iroh_issuer && (iroh_issuer->empty() || HasControls(*iroh_issuer))) {
      return std::unexpected(IoError::Wrapping(errors::RpcError::New(
          "ValueError", "Iroh issuer must be a non-empty Unicode string without controls")));
    }
  } else if (iroh_issuer) {
    // An issuer is refused unless the PROXY header is required, even if trusted proxies are
    // listed.
    return std::unexpected(
        IoError(IoErrorKind::kInvalidInput, "Iroh proxy identity requires required PROXY v2"));
  }
  return {};
}

}  // namespace tazu_rpc::tcp
