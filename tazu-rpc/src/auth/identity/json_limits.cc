/*
 * Bounds the nesting, value count and size of a JSON map in two passes. The first walks the tree
 * with a Tally shared across all entries and stops at the first breach. The second serializes the
 * map, which adds the quotes, escapes, numbers and punctuation that the walk leaves out of its
 * byte count.
 */
#include "auth/identity/json_limits.h"

#include <nlohmann/json.hpp>

#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::auth::identity::internal {
namespace {

constexpr int kMaxDepth = 16;
constexpr size_t kMaxValues = 4096;  // the map itself counts as the first
constexpr size_t kMaxBytes = 65536;

enum class Excess { kNone, kDepth, kCount, kBytes };

struct Tally {
  size_t values = 1;
  size_t bytes = 0;
};

// Depth-first in key order; the depth check comes before anything deeper is
// visited, so the recursion never goes past kMaxDepth + 1 levels.
Excess Visit(const nlohmann::json& value, int depth, Tally& tally) {
  // Values directly in the map are at depth 1, so an empty array at depth 16 passes but one
  // element inside it is refused.
  if (depth > kMaxDepth) return Excess::kDepth;
  if (++tally.values > kMaxValues) return Excess::kCount;
  if (value.is_string()) {
    tally.bytes += value.get_ref<const std::string&>().size();
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (const Excess e = Visit(element, depth + 1, tally); e != Excess::kNone) return e;
    }
  } else if (value.is_object()) {
    const auto& members = value.get_ref<const nlohmann::json::object_t&>();
    for (const auto& [key, member] : members) tally.bytes += key.size();
    for (const auto& [key, member] : members) {
      if (const Excess e = Visit(member, depth + 1, tally); e != Excess::kNone) return e;
    }
  }
  if (tally.bytes > kMaxBytes) return Excess::kBytes;
  return Excess::kNone;
}

RpcError Refusal(std::string_view label, std::string_view what) {
  std::string message(label);
  message += what;
  return RpcError::WithMessage("ValueError", std::move(message));
}

}  // namespace

Result<void> CheckJsonMap(const JsonMap& map, std::string_view label) {
  Tally tally;
  for (const auto& [key, value] : map) tally.bytes += key.size();
  for (const auto& [key, value] : map) {
    switch (Visit(value, 1, tally)) {
      case Excess::kNone: break;
      case Excess::kDepth: return errors::Fail(Refusal(label, " exceeds maximum JSON depth"));
      case Excess::kCount: return errors::Fail(Refusal(label, " exceeds maximum JSON value count"));
      case Excess::kBytes: return errors::Fail(Refusal(label, " exceeds maximum JSON byte size"));
    }
  }
  // The walk has already bounded the depth that the serializer meets. A 1-byte key with a string
  // of 65530 bytes passes the walk at 65531, but braces, quotes and colon bring the written text
  // to 65538, which is refused below.
  const std::optional<std::string> written = json::ToCompactJson(map);
  if (!written) return errors::Fail(Refusal(label, " is not valid JSON"));
  if (written->size() > kMaxBytes) {
    return errors::Fail(Refusal(label, " exceeds maximum JSON byte size"));
  }
  return {};
}

}  // namespace tazu_rpc::auth::identity::internal
