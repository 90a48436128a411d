// Fuzz target over the key-set reader: any input gives a key set or a
// refusal, never a crash, a leak or undefined behaviour, and the answer is
// checked against a lenient reading of the same text (nlohmann's own parser,
// which keeps the last of repeated members and has no depth limit):
//   - text that is not JSON to the lenient reader is refused for a JSON fault;
//   - JSON refused for a JSON fault holds what the strict reader refuses and
//     the lenient one lets through: a repeated member or too deep a nesting;
//   - any other refusal names the first fault that a reading of the document
//     by the rules of jwks.h finds (which key, which member);
//   - an accepted set holds the keys of that reading, and written back out as
//     a document it reads again as the same set.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/jwt/jwks.h"
#include "tazu_rpc/strict_json.h"

namespace {

using Json = nlohmann::json;
using tazu_rpc::auth::jwt::Jwks;
using tazu_rpc::auth::jwt::JwksKey;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The faults of the JSON layer: the parser's kind and offset, or one of the
// strict reader's own.
bool IsJsonFault(std::string_view message) {
  return StartsWith(message, "syntax error at byte ") ||
         StartsWith(message, "invalid \\u escape at byte ") ||
         StartsWith(message, "invalid JSON at byte ") || message == "invalid JSON" ||
         message == "nesting too deep" || message == "duplicate member name" ||
         message == "unexpected binary value";
}

// What the lenient reader saw besides the document.
struct LenientReading {
  Json document;
  bool repeated_member = false;
  size_t depth = 0;  // of the deepest container, 1 for the top one
};

LenientReading ReadLeniently(std::string_view text) {
  LenientReading reading;
  std::vector<std::set<std::string>> names;
  size_t open = 0;
  reading.document = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& value) {
        switch (event) {
          case Json::parse_event_t::object_start: names.emplace_back(); [[fallthrough]];
          case Json::parse_event_t::array_start:
            reading.depth = std::max(reading.depth, ++open);
            break;
          case Json::parse_event_t::object_end: names.pop_back(); [[fallthrough]];
          case Json::parse_event_t::array_end: --open; break;
          case Json::parse_event_t::key:
            if (!names.back().insert(value.get<std::string>()).second)
              reading.repeated_member = true;
            break;
          case Json::parse_event_t::value: break;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  return reading;
}

// The key set that the rules of jwks.h give for `doc`, or the description of
// the first fault they find.
std::expected<Jwks, std::string> ReadByTheRules(const Json& doc) {
  if (!doc.is_object()) return std::unexpected("the key set is not a JSON object");
  if (!doc.contains("keys")) return std::unexpected("missing member keys");
  const Json& keys = doc["keys"];
  if (!keys.is_array()) return std::unexpected("keys is not an array");
  Jwks jwks;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string where = "keys[" + std::to_string(i) + "]";
    const Json& item = keys[i];
    if (!item.is_object()) return std::unexpected(where + " is not an object");
    if (!item.contains("kty")) return std::unexpected(where + " has no kty");
    if (!item["kty"].is_string()) return std::unexpected(where + ".kty is not a string");
    JwksKey key;
    key.kty = item["kty"].get<std::string>();
    for (const auto& [name, slot] :
         {std::pair{"kid", &key.kid}, std::pair{"alg", &key.alg}, std::pair{"crv", &key.crv},
          std::pair{"x", &key.x}, std::pair{"y", &key.y}, std::pair{"n", &key.n},
          std::pair{"e", &key.e}}) {
      if (!item.contains(name) || item[name].is_null()) continue;
      if (!item[name].is_string()) return std::unexpected(where + "." + name + " is not a string");
      *slot = item[name].get<std::string>();
    }
    jwks.keys.push_back(std::move(key));
  }
  return jwks;
}

std::string Written(const Jwks& jwks) {
  Json keys = Json::array();
  for (const JwksKey& key : jwks.keys) {
    Json item = {{"kty", key.kty}};
    for (const auto& [name, slot] :
         {std::pair{"kid", &key.kid}, std::pair{"alg", &key.alg}, std::pair{"crv", &key.crv},
          std::pair{"x", &key.x}, std::pair{"y", &key.y}, std::pair{"n", &key.n},
          std::pair{"e", &key.e}}) {
      if (*slot) item[name] = **slot;
    }
    keys.push_back(std::move(item));
  }
  return Json{{"keys", std::move(keys)}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto jwks = tazu_rpc::auth::jwt::ReadJwks(text);
  const LenientReading lenient = ReadLeniently(text);

  if (lenient.document.is_discarded()) {
    if (jwks || !IsJsonFault(jwks.error())) std::abort();
    return 0;
  }
  const bool too_deep = lenient.depth > tazu_rpc::json::kMaxStrictDepth;
  if (!jwks && IsJsonFault(jwks.error())) {
    const bool named = (jwks.error() == "duplicate member name" && lenient.repeated_member) ||
                       (jwks.error() == "nesting too deep" && too_deep);
    if (!named) std::abort();
    return 0;
  }
  if (lenient.repeated_member || too_deep) std::abort();
  const auto expected = ReadByTheRules(lenient.document);
  if (expected.has_value() != jwks.has_value()) std::abort();
  if (!jwks) {
    if (jwks.error() != expected.error()) std::abort();
    return 0;
  }
  if (*jwks != *expected) std::abort();
  const auto again = tazu_rpc::auth::jwt::ReadJwks(Written(*jwks));
  if (!again || *again != *jwks) std::abort();
  return 0;
}
