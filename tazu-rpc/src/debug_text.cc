/*
 * Renders strings, string lists and durations as readable debug text. DebugQuote walks its input
 * one code point at a time through NextCodePoint, escapes what would be invisible or would break
 * the quoting, and writes the rest back with AppendUtf8; DebugList quotes its items the same way.
 * FormatDuration picks the largest unit that has a nonzero whole part, with nanoseconds as the
 * fallback, and takes the digits after the point from Fraction.
 */
#include "tazu_rpc/debug_text.h"

#include <cstdio>

namespace tazu_rpc {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; answers the code point and advances
// `i`, or answers -1 and advances one byte for an invalid sequence.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    // The smallest code point that needs this length. The check after the loop uses it to refuse
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // The sequence is cut off by the end of the text, so reading its tail would run past the view.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Skips the lead byte alone, so that a good character after a broken lead survives: E2 41
      // gives one invalid result and then 'A'.
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Characters shown escaped although they are not control characters:
// combining marks (which would otherwise attach to the quote), invisible
// format characters and separators other than the plain space.
bool NeedsUnicodeEscape(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD) return true;                  // soft hyphen
  if (cp >= 0x300 && cp <= 0x36F) return true;  // combining diacritics
  if (cp >= 0x483 && cp <= 0x489) return true;
  if (cp >= 0x591 && cp <= 0x5BD) return true;
  if (cp >= 0x610 && cp <= 0x61A) return true;
  if (cp >= 0x64B && cp <= 0x65F) return true;
  if (cp >= 0x1AB0 && cp <= 0x1AFF) return true;
  if (cp >= 0x1DC0 && cp <= 0x1DFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width, direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x2064) return true;
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;  // combining for symbols
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;  // variation selectors
  if (cp >= 0xFE20 && cp <= 0xFE2F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;  // tags, variation selectors
  // Matches the last two code points of every plane, such as 0xFFFF and 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;         // non-characters
  return false;
}

void AppendUtf8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pads the remainder with zeros to the given width and then drops trailing zeros: 50000 at 6
// digits is "050000" and comes back as "05". A zero remainder gives an empty string.
std::string Fraction(uint64_t remainder, int digits) {
  std::string frac(digits, '0');
  for (int k = digits - 1; k >= 0; --k) {
    frac[k] = static_cast<char>('0' + remainder % 10);
    remainder /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac;
}

}  // namespace

std::string DebugQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = NextCodePoint(text, i);
    // An invalid byte is shown as the replacement character, which is not in the escape ranges and
    // so is written out as it is.
    if (cp < 0) cp = 0xFFFD;
    switch (cp) {
      // These continue the while loop, so the escape test below is skipped.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (NeedsUnicodeEscape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      AppendUtf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string DebugList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    out += DebugQuote(items[k]);
  }
  out += "]";
  return out;
}

std::string FormatDuration(uint64_t seconds, uint32_t nanos) {
  std::string whole;
  std::string frac;
  const char* unit;
  // For example, 1 s and 500000000 ns print as "1.5s", and 1050000 ns alone as "1.05ms".
  if (seconds > 0) {
    whole = std::to_string(seconds);
    frac = Fraction(nanos, 9);
    unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = std::to_string(nanos / 1'000'000);
    frac = Fraction(nanos % 1'000'000, 6);
    unit = "ms";
  } else if (nanos >= 1'000) {
    whole = std::to_string(nanos / 1'000);
    frac = Fraction(nanos % 1'000, 3);
    unit = "\xC2\xB5s";  // µs
  } else {
    whole = std::to_string(nanos);
    unit = "ns";
  }
  if (!frac.empty()) whole += "." + frac;
  return whole + unit;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  // A negative duration prints as "0ns"; without the clamp the cast would make it huge.
  const auto total = static_cast<uint64_t>(duration.count() < 0 ? 0 : duration.count());
  return FormatDuration(total / 1'000'000'000ull, static_cast<uint32_t>(total % 1'000'000'000ull));
}

}  // namespace tazu_rpc
