// A principal key as sessions hold it: the caller's domain and name, joined
// by one NUL byte ("example.org\0alice"; "\0anonymous" has no domain).
#pragma once

#include <string_view>

namespace corvane_server::session {

struct PrincipalName {
  std::string_view domain;
  std::string_view name;
};

// The two halves of `key`; a key without a NUL is all name.
inline PrincipalName SplitPrincipalKey(std::string_view key) {
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return PrincipalName{.domain = {}, .name = key};
  return PrincipalName{.domain = key.substr(0, nul), .name = key.substr(nul + 1)};
}

}  // namespace corvane_server::session
