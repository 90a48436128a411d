#include "tazu_rpc/auth/auth_request.h"

#include "tazu_rpc/auth/white_space.h"

namespace tazu_rpc::auth {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> AuthRequest::header(std::string_view name) const {
  for (const HeaderView& h : headers) {
    if (AsciiCaseEqual(h.first, name)) return h.second;
  }
  return std::nullopt;
}

std::optional<std::string_view> extract_bearer(const AuthRequest& request) {
  const std::optional<std::string_view> value = request.header("authorization");
  // The scheme and its space take 7 bytes; at least one more must follow.
  if (!value || value->size() < 8) return std::nullopt;
  if (!AsciiCaseEqual(value->substr(0, 7), "bearer ")) return std::nullopt;
  const std::string_view token = TrimWhiteSpace(value->substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tazu_rpc::auth
