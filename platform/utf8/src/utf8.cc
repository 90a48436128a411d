/*
 * Classifies one sequence at a time from its lead byte, and every other function here is built on
 * that step. The scan stops at the first ill-formed sequence, while the repair carries on past it,
 * advancing by the length reported. That length is at least one, so both loops end.
 */
#include "utf8/utf8.h"

#include <cstring>

namespace utf8 {

Sequence NextSequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to the one-byte error along
  // with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {i, false};
    const auto b = static_cast<unsigned char>(text[i]);
    // The offending byte is left out of the length, so it starts the next sequence: E2 82 7A gives
    // length 2 and the 7A survives.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {i, false};
  }
  return {length, true};
}

std::optional<size_t> FirstInvalid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII eight bytes at a time: most text checked is ASCII.
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Sequence sequence = NextSequence(text.substr(i));
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::nullopt;
}

bool IsValid(std::string_view text) { return !FirstInvalid(text).has_value(); }

size_t AppendRepairedSequence(std::string& out, std::string_view text) {
  const Sequence sequence = NextSequence(text);
  if (sequence.valid) {
    out.append(text.substr(0, sequence.length));
  } else {
    out.append(kReplacementCharacter);
  }
  return sequence.length;
}

std::string Repaired(std::string_view text) {
  std::string out;
  // Only a first guess, since a replaced single byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) text.remove_prefix(AppendRepairedSequence(out, text));
  return out;
}

}  // namespace utf8
