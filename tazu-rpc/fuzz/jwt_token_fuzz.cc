// Fuzz target over the whole token path of the JWT authenticator: bearer
// extraction, key id, key lookup in a fixed key set (minted by jose, see
// jwt_token_keys.json), signature and claim checks at a fixed time. Any
// input gives a context or an error, never a crash; only an authenticated
// context has a principal; every refusal is a PermissionError; and no
// refusal quotes the token. The last is told by refusing the token with its
// last segment rotated by one character as well: a message that quotes the
// token changes with it, exactly where it quotes it, while a fixed message
// that merely contains the token's text (a short token can be a piece of
// "JWT header missing 'kid'") stays as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tazu_rpc/auth/jwt/authenticator.h"
#include "tazu_rpc/auth/jwt/verifier.h"
#include "tazu_rpc/auth/white_space.h"

namespace {

using namespace tazu_rpc::auth;

const AuthenticateFn& Authenticator() {
  static const AuthenticateFn authenticate = [] {
    std::ifstream in(TAZU_JWT_FUZZ_KEYS);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto jwks = jwt::ReadJwks(text);
    if (!jwks) std::abort();
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'001));
    jwt::JwtClocks clocks;
    clocks.wall = [now] { return now; };
    clocks.monotonic = [] { return std::chrono::steady_clock::time_point(); };
    return jwt::jwt_authenticate_with(
        jwt::JwtConfig::New("https://idp.test").with_audience("corvane").with_jwks_url("fixed"),
        [keys = *jwks](std::string_view) -> tazu_rpc::Result<jwt::Jwks> { return keys; },
        jwt::MakeJwtVerifier(clocks.wall), clocks);
  }();
  return authenticate;
}

// The refusal of `token`, or nothing when it is let through.
std::optional<tazu_rpc::RpcError> Refusal(const std::string& token) {
  const std::string value = "Bearer " + token;
  const std::vector<HeaderView> headers = {{"authorization", value}};
  AuthRequest request;
  request.headers = headers;
  const auto result = Authenticator()(request);
  if (!result) return result.error();
  if (result->authenticated ? IsBlank(result->principal) : !result->principal.empty()) std::abort();
  return std::nullopt;
}

// `token` with the characters after its last '.' (all of them when there is
// none) rotated left by one: the header and key id stay the same, so the
// refusal's cause usually does too.
std::string Rotated(const std::string& token) {
  const size_t dot = token.rfind('.');
  const size_t from = dot == std::string::npos ? 0 : dot + 1;
  std::string rotated = token;
  if (token.size() - from >= 2)
    std::rotate(rotated.begin() + static_cast<std::ptrdiff_t>(from),
                rotated.begin() + static_cast<std::ptrdiff_t>(from) + 1, rotated.end());
  return rotated;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  const std::optional<tazu_rpc::RpcError> refused = Refusal(token);
  if (!refused) return 0;
  if (refused->error_type != "PermissionError") std::abort();
  const std::string rotated = Rotated(token);
  if (rotated == token || refused->message.find(token) == std::string::npos) return 0;
  const std::optional<tazu_rpc::RpcError> also_refused = Refusal(rotated);
  if (also_refused && also_refused->message != refused->message &&
      also_refused->message == ReplaceAll(refused->message, token, rotated))
    std::abort();
  return 0;
}
