// Fuzz target over the whole token path of the JWT authenticator: bearer
// extraction, key id, key lookup in a fixed key set (minted by jose, see
// jwt_token_keys.json), signature and claim checks at a fixed time. Any
// input gives a context or an error, never a crash; no error quotes the
// token; only an authenticated context has a principal.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  const std::string value = "Bearer " + token;
  const std::vector<HeaderView> headers = {{"authorization", value}};
  AuthRequest request;
  request.headers = headers;
  const auto result = Authenticator()(request);
  if (result) {
    if (result->authenticated ? IsBlank(result->principal) : !result->principal.empty())
      std::abort();
    return 0;
  }
  // A token long enough to be told apart never appears in a message.
  if (token.size() >= 16 && result.error().message.find(token) != std::string::npos) std::abort();
  return 0;
}
