/*
 * Finds request headers and takes the bearer token out of them, giving nullopt, not an error, when
 * the token is absent, blank or under another scheme.
 */
#include "tazu_rpc/auth/auth_request.h"

#include "ascii/case.h"
#include "tazu_rpc/auth/white_space.h"

namespace tazu_rpc::auth {

// Names match in any letter case, and the first match wins when a header is repeated.
std::optional<std::string_view> AuthRequest::header(std::string_view name) const {
  for (const HeaderView& h : headers) {
    if (ascii::EqualsIgnoringCase(h.first, name)) return h.second;
  }
  return std::nullopt;
}

std::optional<std::string_view> extract_bearer(const AuthRequest& request) {
  const std::optional<std::string_view> value = request.header("authorization");
  // The scheme and its space take 7 bytes; at least one more must follow.
  if (!value || value->size() < 8) return std::nullopt;
  if (!ascii::EqualsIgnoringCase(value->substr(0, 7), "bearer ")) return std::nullopt;
  const std::string_view token = TrimWhiteSpace(value->substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tazu_rpc::auth
