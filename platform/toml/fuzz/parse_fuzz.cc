// Fuzz target for toml::Parse.
//
// Any input must either parse or give a fault whose offset lies within the
// input (the input's size for a text that ends too soon). A parsed tree must
// be consistent: every offset points into the input at a byte that can start
// what it marks, nesting stays within kMaxNestingDepth, and writing the tree
// back out as TOML (all inline, every string escaped) and parsing that again
// gives the same tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render.h"
#include "toml/parse.h"

namespace {

using toml::Kind;
using toml::Table;
using toml::Value;

// Used in place of assert, which NDEBUG would remove; the abort is what makes the fuzzer report
// the input as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsKeyStart(char c) {
  return c == '"' || c == '\'' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void CheckValue(const Value& value, std::string_view text, size_t depth);

// `depth` is the level of `table` itself, 0 for the root, so its values are checked one level
// deeper.
void CheckTable(const Table& table, std::string_view text, size_t depth) {
  for (const Table::Entry& entry : table) {
    Check(entry.key_offset < text.size() && IsKeyStart(text[entry.key_offset]));
    // Compares addresses, not contents: the lookup must lead to this very entry. A second entry
    // with the same key would fail here, as would a wrong index in a table of more than 8 keys,
    // where lookup goes by hash.
    Check(table.Find(entry.key) == &entry.value);
    CheckValue(entry.value, text, depth + 1);
  }
}

void CheckValue(const Value& value, std::string_view text, size_t depth) {
  // An array and each table in it count as separate levels: under the root, the array of "[[a]]"
  // is at 1 and its tables are at 2.
  Check(depth <= toml::kMaxNestingDepth);
  Check(value.offset() < text.size());
  const char first = text[value.offset()];
  switch (value.kind()) {
    case Kind::kString: Check(first == '"' || first == '\''); break;
    case Kind::kArray:
      Check(first == '[');
      for (const Value& element : *value.AsArray()) CheckValue(element, text, depth + 1);
      break;
    case Kind::kTable:
      // Besides an inline table's brace and a header's bracket, a key byte is allowed, since a
      // table made by a dotted key such as "a.b = 1" has no bracket of its own.
      Check(first == '{' || first == '[' || IsKeyStart(first));
      // The depth goes on unchanged because this table's level is already counted; CheckTable adds
      // one for the entries.
      CheckTable(*value.AsTable(), text, depth);
      break;
    default:
      // The remaining kinds are numbers, booleans, dates and times; 'i' and 'n' are for inf and
      // nan without a sign.
      Check(first == '+' || first == '-' || first == 't' || first == 'f' || first == 'i' ||
            first == 'n' || (first >= '0' && first <= '9'));
      break;
  }
}

// ---- Writing a tree back out as TOML ----------------------------------------
// Strings, integers and dates are written as the tests render them, which is
// valid TOML.

bool has_overflow = false;

void WriteString(const std::string& text, std::string& out) {
  out += toml::testing::RenderString(text);
}

void WriteTime(const toml::LocalTime& time, std::string& out) {
  char buffer[32];
  // The nanoseconds are padded to nine digits, so 5 is written as ".000000005"; without the zeros
  // it would read back as half a second.
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%09u", time.hour, time.minute, time.second,
                time.nanosecond);
  out += buffer;
}

void WriteDate(const toml::LocalDate& date, std::string& out) {
  out += toml::testing::RenderDate(date);
}

void WriteValue(const Value& value, std::string& out);

// Entries are written in table order, which SameTable relies on. Keys are written as quoted
// strings, so a key that holds a dot stays one key.
void WriteEntries(const Table& table, std::string& out, const char* separator) {
  bool first = true;
  for (const Table::Entry& entry : table) {
    if (!first) out += separator;
    first = false;
    WriteString(entry.key, out);
    out += " = ";
    WriteValue(entry.value, out);
  }
}

void WriteValue(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::kString: WriteString(*value.AsString(), out); break;
    case Kind::kInteger: {
      const toml::Integer& integer = *value.AsInteger();
      // An overflowed integer keeps only its sign, so its digits can't be written. The 0 is a
      // placeholder, and the flag tells the caller not to compare the trees.
      if (integer.overflowed()) {
        has_overflow = true;
        out += "0";
        break;
      }
      out += toml::testing::RenderInt128(*integer.AsInt128());
      break;
    }
    case Kind::kFloat: {
      const double number = *value.AsFloat();
      if (std::isnan(number)) {
        // The sign of a NaN has to come from signbit, as every ordered comparison with NaN is
        // false.
        out += std::signbit(number) ? "-nan" : "nan";
      } else if (std::isinf(number)) {
        out += number < 0 ? "-inf" : "inf";
      } else {
        char buffer[64];
        // Gives 18 significant digits, enough for a binary64 value to read back exactly. The
        // exponent form also keeps a whole number a float: 1 becomes "1.00000000000000000e+00",
        // not an integer.
        std::snprintf(buffer, sizeof buffer, "%.17e", number);
        out += buffer;
      }
      break;
    }
    case Kind::kBoolean: out += *value.AsBoolean() ? "true" : "false"; break;
    case Kind::kOffsetDateTime: {
      const auto& odt = *value.AsOffsetDateTime();
      WriteDate(odt.date, out);
      out += 'T';
      WriteTime(odt.time, out);
      // The sign is written apart from the digits: -450 gives "-07:30", and -30 gives "-00:30",
      // where an hour field of 0 could not carry the sign.
      const int minutes = odt.offset_minutes < 0 ? -odt.offset_minutes : odt.offset_minutes;
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", odt.offset_minutes < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
      out += buffer;
      break;
    }
    case Kind::kLocalDateTime:
      WriteDate(value.AsLocalDateTime()->date, out);
      out += 'T';
      WriteTime(value.AsLocalDateTime()->time, out);
      break;
    case Kind::kLocalDate: WriteDate(*value.AsLocalDate(), out); break;
    case Kind::kLocalTime: WriteTime(*value.AsLocalTime(), out); break;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& element : *value.AsArray()) {
        if (!first) out += ", ";
        first = false;
        WriteValue(element, out);
      }
      out += ']';
      break;
    }
    case Kind::kTable:
      out += '{';
      WriteEntries(*value.AsTable(), out, ", ");
      out += '}';
      break;
  }
}

// Structural equality, NaN equal to NaN of the same sign.
bool Same(const Value& a, const Value& b);

// Order counts as well as content. The sizes are compared first, so `it` cannot run past the end
// of `b`. Offsets are left out, since the rewritten text puts everything elsewhere.
bool SameTable(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const Table::Entry& entry : a) {
    if (entry.key != it->key || !Same(entry.value, it->value)) return false;
    ++it;
  }
  return true;
}

bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kString: return *a.AsString() == *b.AsString();
    case Kind::kInteger: return *a.AsInteger() == *b.AsInteger();
    case Kind::kFloat: {
      const double x = *a.AsFloat();
      const double y = *b.AsFloat();
      if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y) && std::signbit(x) == std::signbit(y);
      // 0.0 == -0.0 holds, so the sign bits are compared too.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::kBoolean: return *a.AsBoolean() == *b.AsBoolean();
    case Kind::kOffsetDateTime: return *a.AsOffsetDateTime() == *b.AsOffsetDateTime();
    case Kind::kLocalDateTime: return *a.AsLocalDateTime() == *b.AsLocalDateTime();
    case Kind::kLocalDate: return *a.AsLocalDate() == *b.AsLocalDate();
    case Kind::kLocalTime: return *a.AsLocalTime() == *b.AsLocalTime();
    case Kind::kArray: {
      const toml::Array& x = *a.AsArray();
      const toml::Array& y = *b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kTable: return SameTable(*a.AsTable(), *b.AsTable());
  }
  return false;
}

}  // namespace

// Parses the input, checks either the fault or the tree, then writes the tree out and parses that
// text again. Input that is not TOML is a normal outcome and returns 0; only a failed Check stops
// the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = toml::Parse(text);
  if (!document) {
    Check(document.error().offset <= size);
    Check(!document.error().description.empty());
    return 0;
  }
  CheckTable(document->root(), text, 0);

  // The flag is a global that outlives the call, so one left set by an earlier input would skip
  // the comparison for this one.
  has_overflow = false;
  std::string written;
  // The root has no braces in TOML, so its entries go on lines of their own, while tables below it
  // are written inline.
  WriteEntries(document->root(), written, "\n");
  if (has_overflow) return 0;
  auto reread = toml::Parse(written);
  Check(reread.has_value());
  Check(SameTable(document->root(), reread->root()));
  return 0;
}
