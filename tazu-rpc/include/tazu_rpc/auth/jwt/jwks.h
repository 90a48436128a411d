// JSON Web Key Sets as the JWT authenticator reads them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::jwt {

// One published key. Members other than these are ignored; null counts as
// absent; texts are kept exactly as given.
struct JwksKey {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> crv;
  std::optional<std::string> x;
  std::optional<std::string> y;
  std::optional<std::string> n;
  std::optional<std::string> e;

  bool operator==(const JwksKey&) const = default;
};

// The key-set document: its keys in document order.
struct Jwks {
  std::vector<JwksKey> keys;

  bool operator==(const Jwks&) const = default;
};

// Reads a key-set document strictly: one JSON object with a "keys" array of
// key objects, each with a string "kty"; a repeated member anywhere, or a
// known member of another type, refuses the whole document. The error is a
// description that never quotes the document.
std::expected<Jwks, std::string> ReadJwks(std::string_view text);

}  // namespace tazu_rpc::auth::jwt
