// The default key-set fetcher: one blocking HTTP GET per fetch on libcurl.
//
// Every fetch uses a new handle (no connection is reused), follows no
// redirect, speaks only http and https, and gives up after the time-out. The
// body is capped at 1 MiB while it is read, whatever length the server
// declares, and not read at all for a status outside 2xx. Errors are "RuntimeError": "jwks client: ", "jwks GET <url>: ",
// "jwks GET <url> returned <status> <reason>" or "jwks JSON <url>: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tazu_rpc/auth/jwt/authenticator.h"

namespace tazu_rpc::auth::jwt {

inline constexpr size_t kMaxJwksBytes = 1 << 20;

struct JwksFetcherOptions {
  // Total time of one request.
  std::chrono::milliseconds timeout{10'000};
  // PEM file of the certificate authorities to trust in place of the system
  // roots.
  std::optional<std::string> ca_file;
};

// The fetcher with the defaults above.
JwksFetchFn default_jwks_fetcher();
JwksFetchFn MakeJwksFetcher(JwksFetcherOptions options);

}  // namespace tazu_rpc::auth::jwt
