/*
 * Turns the JSON text of a key set into a Jwks, checking only its shape: whether a key is usable
 * is left to whoever builds it. ReadJwks walks the "keys" array and ReadKey fills one entry, and
 * the first fault ends the reading with a description that names its place.
 */
#include "tazu_rpc/auth/jwt/jwks.h"

#include "tazu_rpc/strict_json.h"

namespace tazu_rpc::auth::jwt {
namespace {

using Json = nlohmann::json;

// Reads member `name` of `object` into `slot`: absent and null leave it
// empty, a string fills it, anything else is a fault.
bool ReadOptionalText(const Json& object, const char* name, std::optional<std::string>& slot) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  slot = it->get<std::string>();
  return true;
}

// Only kty is required, and members not listed here are ignored. `index` serves the messages, such
// as "keys[2].kid is not a string".
std::expected<JwksKey, std::string> ReadKey(const Json& object, size_t index) {
  const std::string where = "keys[" + std::to_string(index) + "]";
  if (!object.is_object()) return std::unexpected(where + " is not an object");
  JwksKey key;
  const auto kty = object.find("kty");
  if (kty == object.end()) return std::unexpected(where + " has no kty");
  if (!kty->is_string()) return std::unexpected(where + ".kty is not a string");
  key.kty = kty->get<std::string>();
  // Pairs each member name with the address of its field in `key`, so the loop fills `key` in
  // place.
  const std::pair<const char*, std::optional<std::string>*> members[] = {
      {"kid", &key.kid}, {"alg", &key.alg}, {"crv", &key.crv}, {"x", &key.x},
      {"y", &key.y},     {"n", &key.n},     {"e", &key.e}};
  for (const auto& [name, slot] : members) {
    if (!ReadOptionalText(object, name, *slot)) {
      return std::unexpected(where + "." + name + " is not a string");
    }
  }
  return key;
}

}  // namespace

// An empty "keys" array is accepted and gives an empty set.
std::expected<Jwks, std::string> ReadJwks(std::string_view text) {
  std::expected<Json, std::string> doc = json::ReadStrict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected("the key set is not a JSON object");
  const auto keys = doc->find("keys");
  if (keys == doc->end()) return std::unexpected("missing member keys");
  if (!keys->is_array()) return std::unexpected("keys is not an array");
  Jwks jwks;
  jwks.keys.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i) {
    std::expected<JwksKey, std::string> key = ReadKey((*keys)[i], i);
    // One malformed key refuses the whole document, so a caller never gets a partial set.
    if (!key) return std::unexpected(std::move(key).error());
    jwks.keys.push_back(std::move(*key));
  }
  return jwks;
}

}  // namespace tazu_rpc::auth::jwt
