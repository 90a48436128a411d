// Canonical one-line rendering of a parsed tree, so that tests can state a
// whole expected document as one string:
//   table  {key=value,...} in insertion order; keys bare when they only hold
//          A-Z a-z 0-9 _ -, else quoted like strings
//   string "text" with \" \\ and \uXXXX for control characters
//   integer decimal, or overflow / -overflow
//   float  f:%.17g, f:inf, f:-inf, f:nan, f:-nan
//   dates  odt:1979-05-27T07:32:00.5-07:00  ldt:1979-05-27T07:32:00
//          date:1979-05-27  time:07:32:00  (fraction only when non-zero,
//          without trailing zeros)
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "toml/parse.h"

namespace toml::testing {

inline std::string RenderInt128(Int128 value) {
  // The digit loop below produces nothing for zero, so zero is answered here.
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negating the smallest Int128 would overflow, because its magnitude is one more than the
  // largest value. Adding 1 first keeps the negation in range, and the 1 is put back in unsigned
  // arithmetic: -5 becomes -(-4) = 4, then 5.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                         : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude != 0) {
    // Digits come out lowest first, so each is inserted at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

inline std::string RenderString(const std::string& text) {
  std::string out = "\"";
  // Reading bytes as unsigned matters where plain char is signed: the bytes of a multi-byte UTF-8
  // character would be negative there, pass the c < 0x20 test and be escaped. As it is, they are
  // copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string RenderKey(const std::string& key) {
  // An empty key has no character to fail the test below, so it starts as not bare and is rendered
  // as "".
  bool bare = !key.empty();
  for (unsigned char c : key) {
    bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-');
  }
  return bare ? key : RenderString(key);
}

inline std::string RenderDate(const LocalDate& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

inline std::string RenderTime(const LocalTime& time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
  std::string out = buffer;
  // A non-zero fraction holds a digit other than 0, which stops the trimming loop before it
  // reaches the point.
  if (time.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros significant: 5000000 ns gives ".005000000",
    // trimmed to ".005".
    std::snprintf(buffer, sizeof buffer, ".%09u", time.nanosecond);
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

// Tables and values render each other recursively, so this overload is declared before the table
// one that calls it.
inline std::string Render(const Value& value);

inline std::string Render(const Table& table) {
  std::string out = "{";
  bool first = true;
  for (const Table::Entry& entry : table) {
    if (!first) out += ",";
    first = false;
    out += RenderKey(entry.key) + "=" + Render(entry.value);
  }
  return out + "}";
}

inline std::string Render(const Value& value) {
  switch (value.kind()) {
    case Kind::kString: return RenderString(*value.AsString());
    case Kind::kInteger: {
      const Integer& integer = *value.AsInteger();
      // AsInt128() is empty for an overflowed integer, so this test has to come before the
      // dereference below.
      if (integer.overflowed()) return integer.negative() ? "-overflow" : "overflow";
      return RenderInt128(*integer.AsInt128());
    }
    case Kind::kFloat: {
      const double number = *value.AsFloat();
      // NaN compares false with everything, so its sign can be read only from the sign bit.
      if (std::isnan(number)) return std::signbit(number) ? "f:-nan" : "f:nan";
      if (std::isinf(number)) return number < 0 ? "f:-inf" : "f:inf";
      char buffer[64];
      // Seventeen significant digits tell any two doubles apart, at the price of long forms: 0.1
      // renders as f:0.10000000000000001. Negative zero keeps its sign as f:-0.
      std::snprintf(buffer, sizeof buffer, "f:%.17g", number);
      return buffer;
    }
    case Kind::kBoolean: return *value.AsBoolean() ? "true" : "false";
    case Kind::kOffsetDateTime: {
      const OffsetDateTime& odt = *value.AsOffsetDateTime();
      // The sign is printed separately from the magnitude. -450 gives "-07:30", and -30 gives
      // "-00:30", where dividing the signed number would yield hour 0 and lose the minus. Zero is
      // written "+00:00".
      const int minutes = odt.offset_minutes < 0 ? -odt.offset_minutes : odt.offset_minutes;
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", odt.offset_minutes < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
      return "odt:" + RenderDate(odt.date) + "T" + RenderTime(odt.time) + buffer;
    }
    case Kind::kLocalDateTime: {
      const LocalDateTime& ldt = *value.AsLocalDateTime();
      return "ldt:" + RenderDate(ldt.date) + "T" + RenderTime(ldt.time);
    }
    case Kind::kLocalDate: return "date:" + RenderDate(*value.AsLocalDate());
    case Kind::kLocalTime: return "time:" + RenderTime(*value.AsLocalTime());
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const Value& element : *value.AsArray()) {
        if (!first) out += ",";
        first = false;
        out += Render(element);
      }
      return out + "]";
    }
    case Kind::kTable: return Render(*value.AsTable());
  }
  // Reached only if kind() matches none of the cases above.
  return "?";
}

}  // namespace toml::testing
