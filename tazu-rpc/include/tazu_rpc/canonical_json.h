// The one JSON writer of the RPC core.
//
// Texts that leave the server as JSON (log extras, the error envelope, the
// canonical protocol description that is hashed) must be byte-identical
// wherever and whenever they are produced, so the core writes them itself
// instead of going through a general JSON library whose formatting could
// change. Output is compact (no whitespace between tokens); object members
// come out in the order the caller writes them, and StringMapToJson and
// ToCompactJson write them in ascending byte order of their keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tazu_rpc::json {

// Appends `text` as a JSON string: a double quote, the text, a double quote.
// Inside, `"` and `\` get a backslash; U+0008, U+0009, U+000A, U+000C and
// U+000D become \b, \t, \n, \f and \r; every other byte below 0x20 becomes
// \u00 and two lowercase hexadecimal digits. Every other byte (the solidus,
// 0x7F and all non-ASCII UTF-8 included) is copied unchanged.
void AppendString(std::string& out, std::string_view text);

// `text` as a JSON string (see AppendString).
std::string Quote(std::string_view text);

// A compact JSON object with one string member per entry, in ascending byte
// order of the keys (std::map's order over std::string is byte order).
std::string StringMapToJson(const std::map<std::string, std::string>& members);

// `value` as compact JSON, nested arrays and objects included. Object members
// come out in ascending byte order of their keys at every level; strings and
// keys as AppendString writes them; numbers, booleans and null as nlohmann
// writes them (a non-finite float as null). Nullopt when a string or key is
// not well-formed UTF-8, or the value holds binary data, which JSON cannot
// carry.
std::optional<std::string> ToCompactJson(const nlohmann::json& value);

// ToCompactJson of an object with the members of `members`.
std::optional<std::string> ToCompactJson(const std::map<std::string, nlohmann::json>& members);

}  // namespace tazu_rpc::json
