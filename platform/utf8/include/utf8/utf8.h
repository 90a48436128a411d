// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. Ill-formed text is repaired the usual way: each maximal
// prefix of a well-formed sequence (at least one byte) becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The sequence at the start of a non-empty `text`: its length and whether it
// is well formed. An ill-formed one is as long as the maximal prefix of a
// well-formed sequence it starts with, at least one byte.
struct Sequence {
  size_t length;
  bool valid;
};
Sequence NextSequence(std::string_view text);

// The offset of the first byte of the first ill-formed sequence, or nullopt
// when all of `text` is well formed.
std::optional<size_t> FirstInvalid(std::string_view text);

bool IsValid(std::string_view text);
inline bool IsValid(const uint8_t* data, size_t size) {
  return IsValid(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Appends the sequence at the start of a non-empty `text` to `out`, or
// U+FFFD in place of an ill-formed one; returns how many bytes it took.
size_t AppendRepairedSequence(std::string& out, std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string Repaired(std::string_view text);

}  // namespace utf8
