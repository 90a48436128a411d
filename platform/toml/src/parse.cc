// TOML 1.1.0 parser: a single forward pass over the text, building the tree
// as it goes.
//
// Structure: Builder::Run reads the document line by line (expressions:
// key/value pairs, "[table]" and "[[array]]" headers, comments, blank lines).
// Values are read by recursive descent, bounded by kMaxNestingDepth.
//
// Definition rules (what may add to an existing table) are enforced through
// Table::Origin:
//   - a header may pass through any table except an inline one, and through
//     the last element of an array of tables; it may open a table that so far
//     was only passed through (kImplicit), never one that a header, a dotted
//     key or an inline table already defined;
//   - a dotted key may pass through tables that dotted keys made and through
//     kImplicit ones (which it then defines: they become kDotted, so no header
//     may open them afterwards), never through a table that a header opened,
//     an inline table, or an array;
//   - "[[a]]" appends only to an array that "[[a]]" headers made.
// Dotted keys always start at the table of the current header (or at the
// inline table being read), so a kDotted table is only ever extended from the
// place that made it.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toml/parse.h"
#include "utf8/utf8.h"

namespace toml {
namespace internal {

namespace {

// Peek reports the end of input as -1, which falls outside the ranges tested here, so these tests
// can take its result directly, without a separate check for the end.
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHexDigit accepts; whatever is neither a digit nor a lower-case letter
// is treated as "A" to "F". MakeInteger also calls it for decimal, octal and binary digits, which
// the first branch answers.
int HexValue(int c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Bytes from 0x80 up are not bare key characters, so a key with non-ASCII letters has to be
// quoted.
bool IsBareKeyChar(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
}
// Control characters that TOML forbids in strings and comments: U+0000 to
// U+001F except tab, and U+007F. Newlines are handled by the callers.
bool IsForbiddenControl(int c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }

// 2024 and 2000 are leap years, 1900 is not. Year 0 counts as one, because 0 is divisible by 400.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }
// The month indexes the table unchecked, so it must already be known to lie in 1 to 12; ParseDate
// tests it before calling this.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Turns a result of Peek into text for a message. Printable ASCII is shown in quotes; the rest,
// space included, is shown as hex, so a newline becomes "byte 0x0A" and cannot break up the
// message.
std::string Quote(int c) {
  if (c < 0) return "end of input";
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
}

}  // namespace

// Holds the state of one parse: the read position, the first fault and the table that plain keys
// currently go into. The parsing methods return false or an empty optional once Fail has recorded
// a fault, and their callers hand that result straight up, so the first fault ends the parse. An
// object serves for one Run, since the position and the fault are not reset.
class Builder {
 public:
  explicit Builder(std::string_view text) : in_(text) {}

  std::expected<Document, SyntaxFault> Run() {
    // Checking the encoding of the whole text first lets the string, key and comment readers pass
    // over bytes from 0x80 up without looking at them. It also means that an encoding fault is
    // reported ahead of a syntax fault that stands earlier in the text.
    if (auto bad = utf8::FirstInvalid(in_)) {
      return std::unexpected(SyntaxFault{*bad, "invalid UTF-8"});
    }
    Document document;
    document.root_.origin_ = Table::Origin::kHeader;
    // Keys written before the first header belong to the root table.
    current_ = &document.root_;
    root_ = &document.root_;
    // The dereference relies on a rule: whatever makes a parsing method fail must have gone
    // through Fail first. A new failure path that returns false without calling it would read an
    // empty optional here.
    if (!ParseDocument()) return std::unexpected(std::move(*fault_));
    return document;
  }

 private:
  struct KeyPart {
    std::string name;
    // Position of the first byte of this part as written, including an opening quote. Faults about
    // the part point here, and a table made only by passing through the part takes this as its own
    // offset.
    size_t offset;
  };
  using Key = std::vector<KeyPart>;

  // ---- Faults and low-level scanning ------------------------------------

  bool Fail(size_t at, std::string description) {
    // The first fault wins, so a caller higher up cannot replace a precise message with a vaguer
    // one. The result is false in either case, so that callers can write "return Fail(...)".
    if (!fault_) fault_ = SyntaxFault{at, std::move(description)};
    return false;
  }
  // Describes the byte at pos_, so it has to be called before the position moves past the
  // offending byte.
  bool FailUnexpected(std::string_view expected) {
    return Fail(pos_, "expected " + std::string(expected) + ", found " + Quote(Peek()));
  }

  bool AtEnd() const { return pos_ >= in_.size(); }
  int Peek(size_t ahead = 0) const {
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would become -1 and look
    // like the end of input.
    return pos_ + ahead < in_.size() ? static_cast<unsigned char>(in_[pos_ + ahead]) : -1;
  }
  bool Consume(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  // A lone carriage return does not count as a newline. Callers that stop at one report it as a
  // fault of its own.
  bool AtNewline() const { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }
  // Consumes LF or CRLF; false when not at one.
  bool ConsumeNewline() {
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    if (Peek() == '\r' && Peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  void SkipWhitespace() {
    while (Peek() == ' ' || Peek() == '\t') ++pos_;
  }

  // At "#": consumes the comment up to (not including) the line end.
  bool SkipComment() {
    ++pos_;
    while (!AtEnd()) {
      int c = Peek();
      if (c == '\n') return true;
      if (c == '\r') {
        // The line end stays unread, because SkipBlank and ExpectLineEnd consume it themselves.
        if (Peek(1) == '\n') return true;
        return Fail(pos_, "carriage return without line feed in a comment");
      }
      if (IsForbiddenControl(c))
        return Fail(pos_, "control character " + Quote(c) + " in a comment");
      ++pos_;
    }
    return true;
  }

  // Whitespace, comments and newlines, as allowed between the elements of an
  // array or an inline table.
  bool SkipBlank() {
    // SkipComment stops before the line end, so the next round takes the newline and goes on with
    // the following line. The loop ends at the first byte that belongs to none of the three, or at
    // the end of input.
    for (;;) {
      SkipWhitespace();
      if (Peek() == '#') {
        if (!SkipComment()) return false;
      } else if (!ConsumeNewline()) {
        if (Peek() == '\r') return Fail(pos_, "carriage return without line feed");
        return true;
      }
    }
  }

  // After an expression: optional whitespace and comment, then a line end.
  bool ExpectLineEnd() {
    SkipWhitespace();
    if (Peek() == '#' && !SkipComment()) return false;
    // The last line of a document needs no newline. Otherwise, anything left over after an
    // expression is rejected here, such as the second pair in "a = 1 b = 2".
    if (AtEnd() || ConsumeNewline()) return true;
    if (Peek() == '\r') return Fail(pos_, "carriage return without line feed");
    return FailUnexpected("end of line");
  }

  // ---- Document structure -------------------------------------------------

  bool ParseDocument() {
    while (!AtEnd()) {
      SkipWhitespace();
      int c = Peek();
      if (c < 0) break;
      // ExpectLineEnd handles a blank or comment-only line completely, and also rejects a carriage
      // return that stands alone.
      if (c == '#' || c == '\n' || c == '\r') {
        if (!ExpectLineEnd()) return false;
        continue;
      }
      if (c == '[') {
        if (!ParseHeader()) return false;
      } else {
        // current_ is read afresh for each pair, so the key lands in the table opened by the most
        // recent header, or in the root when there was none.
        if (!ParseKeyValue(*current_)) return false;
      }
      if (!ExpectLineEnd()) return false;
    }
    return true;
  }

  // A key: simple keys joined by dots, whitespace allowed around the dots.
  // Leaves pos_ after the trailing whitespace.
  bool ParseKey(Key& key) {
    for (;;) {
      SkipWhitespace();
      // The offset is taken after the whitespace, so it names the key part itself and not the gap
      // after a dot.
      KeyPart part{std::string(), pos_};
      int c = Peek();
      if (c == '"') {
        // Two quotes without a third are an empty quoted key, which is accepted; only three in a
        // row are refused.
        if (Peek(1) == '"' && Peek(2) == '"')
          return Fail(pos_, "a multi-line string cannot be a key");
        if (!ParseBasicString(part.name)) return false;
      } else if (c == '\'') {
        if (Peek(1) == '\'' && Peek(2) == '\'')
          return Fail(pos_, "a multi-line string cannot be a key");
        if (!ParseLiteralString(part.name)) return false;
      } else if (IsBareKeyChar(c)) {
        // Digits are bare key characters too, so "3.14 = 1" is read as a key with the two parts
        // "3" and "14".
        size_t start = pos_;
        while (IsBareKeyChar(Peek())) ++pos_;
        part.name.assign(in_.substr(start, pos_ - start));
      } else {
        return FailUnexpected("a key");
      }
      key.push_back(std::move(part));
      SkipWhitespace();
      // After a dot the loop demands another part, so "a. = 1" fails with "expected a key". On
      // success the key therefore holds at least one part, which the callers rely on when they use
      // key.back().
      if (!Consume('.')) return true;
    }
  }

  bool CheckDepth(size_t depth, size_t at) {
    // A level equal to kMaxNestingDepth is still accepted. The check limits the recursion of
    // ParseValue, and also the depth of trees built from long headers and dotted keys, which are
    // walked in loops without recursion.
    if (depth > kMaxNestingDepth) {
      return Fail(at, "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    return true;
  }

  // Adds a new table under `key` in `parent`, and returns it.
  Table* AddTable(Table& parent, const KeyPart& part, Table::Origin origin, size_t offset) {
    Table table;
    table.origin_ = origin;
    table.depth_ = parent.depth_ + 1;
    Table::Entry& entry =
        parent.Insert(part.name, part.offset, Value::OfTable(std::move(table), offset));
    // The returned pointer leads to the table on the heap that the Value owns through a
    // unique_ptr. It therefore stays valid when the Value itself is moved, for example as more
    // entries or elements are added around it.
    return entry.value.MutableTable();
  }

  // "[a.b.c]" or "[[a.b.c]]"; sets current_.
  bool ParseHeader() {
    const size_t header_start = pos_;
    ++pos_;
    // The two brackets must touch. In "[ [a]]" the second one is left for ParseKey, which rejects
    // it.
    const bool is_array = Consume('[');
    Key key;
    if (!ParseKey(key)) return false;
    if (!Consume(']')) return FailUnexpected("']' closing the table header");
    if (is_array && !Consume(']')) return FailUnexpected("']]' closing the array of tables header");

    // Header keys are resolved from the root, whatever header came before. The loop walks all
    // parts but the last, so for "[a.b.c]" it passes through "a" and "b" and leaves "c" to the
    // code below.
    Table* table = root_;
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      Table::Entry* entry = table->FindMutable(part.name);
      if (entry == nullptr) {
        if (!CheckDepth(table->depth_ + 1, part.offset)) return false;
        table = AddTable(*table, part, Table::Origin::kImplicit, part.offset);
      } else if (Table* child = entry->value.MutableTable()) {
        if (child->origin_ == Table::Origin::kInline) {
          return Fail(part.offset, "an inline table cannot be extended by a header");
        }
        table = child;
      } else if (Array* array = entry->value.MutableArray()) {
        if (!array->of_tables_)
          return Fail(part.offset, "a static array cannot be extended by a header");
        // An array made by "[[...]]" headers gets its first element in the same call that creates
        // it, so back() has something to return. After two "[[a]]" headers, "[a.b]" puts "b" into
        // the second element.
        table = array->elements_.back().MutableTable();
      } else {
        return Fail(part.offset, "key already holds a value (" +
                                     std::string(KindName(entry->value.kind())) + "), not a table");
      }
    }

    const KeyPart& last = key.back();
    Table::Entry* entry = table->FindMutable(last.name);
    if (!is_array) {
      if (entry == nullptr) {
        if (!CheckDepth(table->depth_ + 1, last.offset)) return false;
        current_ = AddTable(*table, last, Table::Origin::kHeader, header_start);
        return true;
      }
      Table* existing = entry->value.MutableTable();
      // After "[a.b]", a header "[a]" finds "a" only passed through and turns it into a defined
      // table; a second "[a]" then fails as defined twice. The offset moves from the key part to
      // this header, since that is now where the table is opened.
      if (existing != nullptr && existing->origin_ == Table::Origin::kImplicit) {
        existing->origin_ = Table::Origin::kHeader;
        entry->value.set_offset(header_start);
        current_ = existing;
        return true;
      }
      if (existing != nullptr) return Fail(last.offset, "table defined twice");
      // Reached when the key holds something other than a table. The case of an array of tables is
      // told apart only to give a clearer message.
      if (const Array* array = entry->value.AsArray(); array && array->of_tables_) {
        return Fail(last.offset, "an array of tables cannot be redefined as a table");
      }
      return Fail(last.offset,
                  "key already holds a value (" + std::string(KindName(entry->value.kind())) + ")");
    }

    Array* array = nullptr;
    if (entry == nullptr) {
      // A new array of tables adds two levels at once: the array lies one below the table and its
      // element two below. Testing the deeper level before inserting covers both, and later
      // elements lie at that same depth, so they need no new check.
      if (!CheckDepth(table->depth_ + 2, last.offset)) return false;
      Array fresh;
      fresh.of_tables_ = true;
      array = table->Insert(last.name, last.offset, Value::OfArray(std::move(fresh), header_start))
                  .value.MutableArray();
    } else {
      array = entry->value.MutableArray();
      if (array == nullptr || !array->of_tables_) {
        return Fail(last.offset, entry->value.kind() == Kind::kTable
                                     ? "a table cannot be redefined as an array of tables"
                                     : "a static array cannot be extended by a header");
      }
    }
    Table element;
    element.origin_ = Table::Origin::kHeader;
    element.depth_ = table->depth_ + 2;
    array->elements_.push_back(Value::OfTable(std::move(element), header_start));
    // The pointer is taken after the push, from the new last element. Earlier elements may be
    // moved when the vector grows, but their tables stay at the same heap address.
    current_ = array->elements_.back().MutableTable();
    return true;
  }

  // "key = value" into `target` (the current header's table or an inline
  // table being read).
  bool ParseKeyValue(Table& target) {
    Key key;
    if (!ParseKey(key)) return false;
    if (!Consume('=')) return FailUnexpected("'=' after a key");
    SkipWhitespace();

    Table* table = &target;
    // For "a.b.c = 1" this walks through "a" and "b", creating them where needed, and leaves "c"
    // as the name that receives the value. A key without dots skips the loop.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      Table::Entry* entry = table->FindMutable(part.name);
      if (entry == nullptr) {
        if (!CheckDepth(table->depth_ + 1, part.offset)) return false;
        table = AddTable(*table, part, Table::Origin::kDotted, part.offset);
        continue;
      }
      Table* child = entry->value.MutableTable();
      if (child == nullptr) {
        return Fail(part.offset, "key already holds a value (" +
                                     std::string(KindName(entry->value.kind())) + "), not a table");
      }
      switch (child->origin_) {
        case Table::Origin::kDotted: break;
        // Once a dotted key has passed through the table it counts as defined, so ParseHeader will
        // refuse to open it later.
        case Table::Origin::kImplicit: child->origin_ = Table::Origin::kDotted; break;
        case Table::Origin::kHeader:
          return Fail(part.offset, "a table defined by a header cannot be extended by a dotted key");
        case Table::Origin::kInline: return Fail(part.offset, "an inline table cannot be extended");
      }
      table = child;
    }

    const KeyPart& last = key.back();
    // The duplicate is detected before the value is read, so it is reported even when the value
    // after it is malformed too.
    if (table->FindMutable(last.name) != nullptr) return Fail(last.offset, "duplicate key");
    // Arrays and inline tables get their level from here. The value lies one level below the table
    // that receives it, which may be deeper than `target` when the key has dots.
    std::optional<Value> value = ParseValue(table->depth_ + 1);
    if (!value) return false;
    table->Insert(last.name, last.offset, std::move(*value));
    return true;
  }

  // ---- Values ---------------------------------------------------------------

  // `depth` is the nesting level the value would have; every value, scalars
  // included, must lie within kMaxNestingDepth.
  std::optional<Value> ParseValue(size_t depth) {
    const size_t start = pos_;
    if (!CheckDepth(depth, start)) return std::nullopt;
    switch (Peek()) {
      case '"': {
        std::string text;
        // Two quotes not followed by a third are an empty string, which ParseBasicString handles;
        // a third quote opens a multi-line string.
        bool ok = Peek(1) == '"' && Peek(2) == '"' ? ParseMultilineBasicString(text)
                                                   : ParseBasicString(text);
        if (!ok) return std::nullopt;
        return Value::String(std::move(text), start);
      }
      case '\'': {
        std::string text;
        bool ok = Peek(1) == '\'' && Peek(2) == '\'' ? ParseMultilineLiteralString(text)
                                                     : ParseLiteralString(text);
        if (!ok) return std::nullopt;
        return Value::String(std::move(text), start);
      }
      case 't':
        // Only the word itself is matched here. In "truex" the boolean is accepted and the stray
        // "x" is then rejected by the caller, which expects a line end, a comma or a closing
        // bracket.
        if (in_.substr(pos_, 4) == "true") {
          pos_ += 4;
          return Value::Boolean(true, start);
        }
        break;
      case 'f':
        if (in_.substr(pos_, 5) == "false") {
          pos_ += 5;
          return Value::Boolean(false, start);
        }
        break;
      case '[': return ParseArray(depth);
      case '{': return ParseInlineTable(depth);
      case 'i':
      case 'n':
      case '+':
      case '-': return ParseNumber();
      default:
        if (IsDigit(Peek())) {
          // Dates and times begin with digits as well, so they must be recognised before
          // ParseNumber gets its turn. "1979-" announces a date and "07:" a time; neither test
          // moves the position.
          if (IsDigit(Peek(1)) && IsDigit(Peek(2)) && IsDigit(Peek(3)) && Peek(4) == '-') {
            return ParseDateOrDateTime();
          }
          if (IsDigit(Peek(1)) && Peek(2) == ':') {
            LocalTime time;
            if (!ParseTime(time)) return std::nullopt;
            return Value::OfLocalTime(time, start);
          }
          return ParseNumber();
        }
        break;
    }
    // When the line simply stops after the "=", the message says that the value is missing instead
    // of complaining about a newline or a "#".
    if (AtEnd() || AtNewline() || Peek() == '#') {
      Fail(pos_, "missing value");
    } else {
      FailUnexpected("a value");
    }
    return std::nullopt;
  }

  std::optional<Value> ParseArray(size_t depth) {
    const size_t start = pos_;
    ++pos_;
    Array array;
    for (;;) {
      if (!SkipBlank()) return std::nullopt;
      // Testing for the bracket at the top of the loop accepts both the empty array and a comma
      // after the last element. "[,]" still fails, because ParseValue finds a comma where a value
      // should begin.
      if (Consume(']')) break;
      std::optional<Value> element = ParseValue(depth + 1);
      if (!element) return std::nullopt;
      array.elements_.push_back(std::move(*element));
      if (!SkipBlank()) return std::nullopt;
      if (Consume(']')) break;
      if (!Consume(',')) {
        FailUnexpected("',' or ']' in an array");
        return std::nullopt;
      }
    }
    return Value::OfArray(std::move(array), start);
  }

  // TOML 1.1: newlines and comments may appear between the entries, and a
  // comma may follow the last entry.
  std::optional<Value> ParseInlineTable(size_t depth) {
    const size_t start = pos_;
    ++pos_;
    Table table;
    table.origin_ = Table::Origin::kInline;
    // ParseKeyValue works out the level of the entries from this field, so it must be set before
    // the first pair is read.
    table.depth_ = static_cast<uint32_t>(depth);
    for (;;) {
      if (!SkipBlank()) return std::nullopt;
      if (Consume('}')) break;
      // Pairs are read by the same method as top-level ones, so dotted keys work inside the
      // braces: in "{a.b = 1, a.c = 2}" the second pair extends the "a" that the first one made.
      // current_ is left untouched.
      if (!ParseKeyValue(table)) return std::nullopt;
      if (!SkipBlank()) return std::nullopt;
      if (Consume('}')) break;
      if (!Consume(',')) {
        FailUnexpected("',' or '}' in an inline table");
        return std::nullopt;
      }
    }
    return Value::OfTable(std::move(table), start);
  }

  // ---- Strings --------------------------------------------------------------

  static void AppendUtf8(std::string& out, uint32_t code_point) {
    // ParseEscape has already ruled out surrogates and values above 0x10FFFF, so four bytes are
    // enough. The leading byte carries the top bits and each following byte six more: U+00E9
    // becomes 0xC3 0xA9.
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }

  // At "\" inside a basic string (not a line-ending backslash).
  bool ParseEscape(std::string& out) {
    // Kept so that a fault about the escape as a whole points at the backslash.
    const size_t start = pos_;
    ++pos_;
    int c = Peek();
    int digits = 0;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'e': out.push_back('\x1B'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return Fail(start, "invalid escape sequence");
    }
    // Steps over the escape letter; the single-character escapes are finished at this point.
    ++pos_;
    if (digits == 0) return true;
    uint32_t code_point = 0;
    for (int i = 0; i < digits; ++i) {
      // A missing digit is reported where it should stand, which may be the closing quote or the
      // end of input.
      if (!IsHexDigit(Peek()))
        return Fail(pos_, "escape sequence needs " + std::to_string(digits) + " hex digits");
      // Eight hex digits fill 32 bits exactly, so the value cannot overflow before the range check
      // below.
      code_point = code_point * 16 + static_cast<uint32_t>(HexValue(Peek()));
      ++pos_;
    }
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return Fail(start, "escape sequence is not a Unicode scalar value");
    }
    AppendUtf8(out, code_point);
    return true;
  }

  // Copies a run of ordinary bytes (anything but quotes, backslash, control
  // characters) starting at pos_.
  void CopyPlainRun(std::string& out, char quote) {
    const size_t start = pos_;
    while (!AtEnd()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      // A newline also ends the run, so the caller decides whether it is a fault or part of the
      // text. The run may be empty, for instance between two escapes.
      if (c == static_cast<unsigned char>(quote) || c == '\\' || (c < 0x20 && c != '\t') || c == 0x7F)
        break;
      ++pos_;
    }
    out.append(in_.substr(start, pos_ - start));
  }

  bool ParseBasicString(std::string& out) {
    ++pos_;
    for (;;) {
      // After each run the next byte is a quote, a backslash, a control character or the end of
      // input, and the tests below cover these in turn.
      CopyPlainRun(out, '"');
      int c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      if (c < 0) return Fail(pos_, "unterminated string");
      if (c == '\n' || c == '\r') return Fail(pos_, "newline in a single-line string");
      return Fail(pos_, "control character " + Quote(c) + " in a string");
    }
  }

  bool ParseLiteralString(std::string& out) {
    ++pos_;
    const size_t start = pos_;
    for (;;) {
      int c = Peek();
      if (c == '\'') break;
      if (c < 0) return Fail(pos_, "unterminated string");
      if (c == '\n' || c == '\r') return Fail(pos_, "newline in a single-line string");
      if (IsForbiddenControl(c))
        return Fail(pos_, "control character " + Quote(c) + " in a string");
      ++pos_;
    }
    // A literal string has no escapes, so its text is exactly the bytes between the quotes and can
    // be copied in one go.
    out.assign(in_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // Inside a multi-line string at `quote`: consumes a run of quotes. Returns
  // true (and sets `closed`) when the run closes the string; up to two quotes
  // before the closing three belong to the text.
  bool ConsumeQuoteRun(std::string& out, char quote, bool& closed) {
    const size_t start = pos_;
    size_t count = 0;
    while (Peek() == static_cast<unsigned char>(quote)) {
      ++count;
      ++pos_;
    }
    // One or two quotes are ordinary text, and the string goes on.
    if (count < 3) {
      out.append(count, quote);
      closed = false;
      return true;
    }
    // The last three quotes of a run close the string and those before them are text: a run of
    // four adds one quote, a run of five adds two. With six or more, the fault points at the sixth
    // quote.
    if (count > 5) return Fail(start + 5, "three quotes in a row inside a multi-line string");
    out.append(count - 3, quote);
    closed = true;
    return true;
  }

  bool ParseMultilineBasicString(std::string& out) {
    pos_ += 3;
    ConsumeNewline();  // a newline right after the opening quotes is trimmed
    for (;;) {
      CopyPlainRun(out, '"');
      int c = Peek();
      if (c == '"') {
        bool closed = false;
        if (!ConsumeQuoteRun(out, '"', closed)) return false;
        if (closed) return true;
        continue;
      }
      if (c == '\\') {
        // A backslash at the end of a line (trailing whitespace allowed)
        // removes the line end and all whitespace and newlines after it.
        size_t after = pos_ + 1;
        while (after < in_.size() && (in_[after] == ' ' || in_[after] == '\t')) ++after;
        // The lookahead leaves pos_ at the backslash until a line end is certain. If something
        // else follows the spaces, ParseEscape reports the backslash as an invalid escape.
        if (after < in_.size() && (in_[after] == '\n' || (in_[after] == '\r' && after + 1 < in_.size() &&
                                                          in_[after + 1] == '\n'))) {
          pos_ = after;
          // Each round removes the indentation and then one newline, so blank lines vanish too and
          // the text resumes at the first other character.
          for (;;) {
            SkipWhitespace();
            if (!ConsumeNewline()) break;
          }
          continue;
        }
        if (!ParseEscape(out)) return false;
        continue;
      }
      // A line end written as CR LF enters the text as a single "\n", so the value does not depend
      // on the line endings of the document.
      if (ConsumeNewline()) {
        out.push_back('\n');
        continue;
      }
      if (c < 0) return Fail(pos_, "unterminated multi-line string");
      if (c == '\r') return Fail(pos_, "carriage return without line feed in a string");
      return Fail(pos_, "control character " + Quote(c) + " in a string");
    }
  }

  bool ParseMultilineLiteralString(std::string& out) {
    pos_ += 3;
    ConsumeNewline();
    for (;;) {
      int c = Peek();
      if (c == '\'') {
        bool closed = false;
        if (!ConsumeQuoteRun(out, '\'', closed)) return false;
        if (closed) return true;
        continue;
      }
      if (ConsumeNewline()) {
        out.push_back('\n');
        continue;
      }
      if (c < 0) return Fail(pos_, "unterminated multi-line string");
      if (c == '\r') return Fail(pos_, "carriage return without line feed in a string");
      if (IsForbiddenControl(c))
        return Fail(pos_, "control character " + Quote(c) + " in a string");
      // The tests above have shown that the byte at pos_ is ordinary, so the inner loop advances
      // by at least one and the outer loop cannot stall.
      const size_t start = pos_;
      while (!AtEnd()) {
        unsigned char b = static_cast<unsigned char>(in_[pos_]);
        if (b == '\'' || (b < 0x20 && b != '\t') || b == 0x7F) break;
        ++pos_;
      }
      out.append(in_.substr(start, pos_ - start));
    }
  }

  // ---- Numbers --------------------------------------------------------------

  // Digits of `base` with single underscores between them; at least one
  // digit. Appends the digits (without underscores) to `digits`.
  bool ScanDigits(int base, std::string& digits) {
    auto is_digit = [base](int c) {
      if (base == 16) return IsHexDigit(c);
      return c >= '0' && c < '0' + base;
    };
    if (!is_digit(Peek())) {
      if (Peek() == '_') return Fail(pos_, "an underscore must stand between digits");
      return FailUnexpected("a digit");
    }
    for (;;) {
      digits.push_back(static_cast<char>(Peek()));
      ++pos_;
      if (Peek() == '_') {
        // Looking one byte past the underscore rejects both "1__2" and a trailing "1_".
        if (!is_digit(Peek(1))) return Fail(pos_, "an underscore must stand between digits");
        ++pos_;
      } else if (!is_digit(Peek())) {
        return true;
      }
    }
  }

  static Integer MakeInteger(const std::string& digits, int base, bool negative) {
    using UInt128 = unsigned __int128;
    constexpr UInt128 kMax = ~static_cast<UInt128>(0);
    UInt128 magnitude = 0;
    for (char d : digits) {
      unsigned v = static_cast<unsigned>(HexValue(static_cast<unsigned char>(d)));
      // Tests before multiplying whether magnitude * base + v would still fit into 128 unsigned
      // bits, since unsigned arithmetic would otherwise wrap around unnoticed. An integer that is
      // too large does not fail the parse; it becomes an Integer marked as overflowed, with its
      // sign.
      if (magnitude > (kMax - v) / static_cast<unsigned>(base))
        return Integer::Overflowed(negative);
      magnitude = magnitude * static_cast<unsigned>(base) + v;
    }
    constexpr UInt128 kPositiveLimit = (static_cast<UInt128>(1) << 127) - 1;
    if (negative) {
      if (magnitude > kPositiveLimit + 1) return Integer::Overflowed(true);
      // The lowest value, -2^127, has no positive counterpart in Int128, so it cannot be made by
      // negating the magnitude. It is built as -(2^127 - 1) - 1 instead.
      if (magnitude == kPositiveLimit + 1) {
        return Integer(static_cast<Int128>(-static_cast<Int128>(kPositiveLimit)) - 1);
      }
      return Integer(-static_cast<Int128>(magnitude));
    }
    if (magnitude > kPositiveLimit) return Integer::Overflowed(false);
    return Integer(static_cast<Int128>(magnitude));
  }

  // Integers and floats, with an optional sign; also inf and nan.
  std::optional<Value> ParseNumber() {
    const size_t start = pos_;
    bool negative = false;
    if (Peek() == '+' || Peek() == '-') {
      negative = Peek() == '-';
      ++pos_;
    }
    // The sign has been consumed by now, so "+inf" and "-nan" arrive here as well.
    if (in_.substr(pos_, 3) == "inf" || in_.substr(pos_, 3) == "nan") {
      const bool is_nan = Peek() == 'n';
      pos_ += 3;
      double number = is_nan ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
      return Value::Float(negative ? -number : number, start);
    }
    // The test on pos_ allows a base prefix only without a sign. In "+0x1F" the "0" is read as a
    // decimal number and the caller then rejects the "x".
    if (Peek() == '0' && pos_ == start && (Peek(1) == 'x' || Peek(1) == 'o' || Peek(1) == 'b')) {
      const int base = Peek(1) == 'x' ? 16 : Peek(1) == 'o' ? 8 : 2;
      pos_ += 2;
      std::string digits;
      if (!ScanDigits(base, digits)) return std::nullopt;
      return Value::OfInteger(MakeInteger(digits, base, false), start);
    }

    std::string integer_digits;
    const size_t integer_start = pos_;
    if (!ScanDigits(10, integer_digits)) return std::nullopt;
    // A lone "0" is valid. The check looks at the digits without underscores, so "0_1" is refused
    // as well.
    if (integer_digits.size() > 1 && integer_digits[0] == '0') {
      Fail(integer_start, "leading zeros are not allowed");
      return std::nullopt;
    }
    bool is_float = false;
    std::string fraction_digits;
    std::string exponent_digits;
    bool exponent_negative = false;
    if (Peek() == '.') {
      ++pos_;
      is_float = true;
      if (!ScanDigits(10, fraction_digits)) return std::nullopt;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      is_float = true;
      if (Peek() == '+' || Peek() == '-') {
        exponent_negative = Peek() == '-';
        ++pos_;
      }
      if (!ScanDigits(10, exponent_digits)) return std::nullopt;
    }
    if (!is_float) return Value::OfInteger(MakeInteger(integer_digits, 10, negative), start);

    std::string text;
    // The extra four characters are room for a minus sign, a point and "e-".
    text.reserve(integer_digits.size() + fraction_digits.size() + exponent_digits.size() + 4);
    if (negative) text.push_back('-');
    text += integer_digits;
    if (!fraction_digits.empty()) text += "." + fraction_digits;
    if (!exponent_digits.empty()) text += (exponent_negative ? "e-" : "e") + exponent_digits;
    double number = 0;
    // The text is rebuilt first because from_chars does not accept underscores or a leading plus
    // sign.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc::result_out_of_range) {
      // Too large or too small for binary64: estimate the decimal magnitude
      // to pick the nearest representable value (infinity or zero).
      long long magnitude = 0;
      size_t lead = integer_digits.find_first_not_of('0');
      if (lead != std::string::npos) {
        // Counts the digits from the first nonzero one to the point: "123.4" gives 3. With only
        // zeros before the point, the zeros that follow it count as negative, so "0.001" gives -2.
        magnitude = static_cast<long long>(integer_digits.size() - lead);
      } else {
        size_t first = fraction_digits.find_first_not_of('0');
        magnitude = first == std::string::npos ? 0 : -static_cast<long long>(first);
      }
      long long exponent = 0;
      for (char d : exponent_digits) {
        // The cap keeps an exponent of any length from overflowing the sum while leaving it far
        // beyond the range of a double.
        exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000);
      }
      magnitude += exponent_negative ? -exponent : exponent;
      // "1e400" gives 1 + 400 = 401 and becomes infinity; "1e-400" gives 1 - 400 = -399 and
      // becomes zero. The sign is applied afterwards, so a negative zero is possible.
      number = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) number = -number;
    } else if (error != std::errc() || end != text.data() + text.size()) {
      Fail(start, "malformed float");
      return std::nullopt;
    }
    return Value::Float(number, start);
  }

  // ---- Dates and times ------------------------------------------------------

  // Exactly `count` decimal digits.
  bool ReadFixedDigits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (!IsDigit(Peek())) return FailUnexpected("a digit");
      // The callers ask for at most four digits, so the sum stays far below the limit of an int.
      out = out * 10 + (Peek() - '0');
      ++pos_;
    }
    return true;
  }

  bool ExpectChar(char c, std::string_view what) {
    if (Consume(c)) return true;
    return FailUnexpected(what);
  }

  bool ParseDate(LocalDate& date) {
    const size_t start = pos_;
    if (!ReadFixedDigits(4, date.year) || !ExpectChar('-', "'-' in a date") ||
        !ReadFixedDigits(2, date.month) || !ExpectChar('-', "'-' in a date") ||
        !ReadFixedDigits(2, date.day)) {
      return false;
    }
    // In "YYYY-MM-DD" the month begins 5 bytes and the day 8 bytes after the start, so each fault
    // points at the field that is wrong.
    if (date.month < 1 || date.month > 12) return Fail(start + 5, "month out of range");
    if (date.day < 1 || date.day > DaysInMonth(date.year, date.month)) {
      return Fail(start + 8, "day out of range for the month");
    }
    return true;
  }

  // HH:MM with optional :SS (TOML 1.1) and fraction.
  bool ParseTime(LocalTime& time) {
    const size_t start = pos_;
    if (!ReadFixedDigits(2, time.hour) || !ExpectChar(':', "':' in a time") ||
        !ReadFixedDigits(2, time.minute)) {
      return false;
    }
    if (time.hour > 23) return Fail(start, "hour out of range");
    if (time.minute > 59) return Fail(start + 3, "minute out of range");
    // The seconds may be left out, but then no fraction is read either: in "12:30.5" the time ends
    // after "12:30" and the caller rejects the ".5".
    if (!Consume(':')) return true;
    if (!ReadFixedDigits(2, time.second)) return false;
    // 60 is let through to allow for a leap second.
    if (time.second > 60) return Fail(start + 6, "second out of range");
    if (Consume('.')) {
      if (!IsDigit(Peek())) return FailUnexpected("a digit of the fraction of a second");
      uint32_t scale = 100'000'000;
      while (IsDigit(Peek())) {
        // The first digit is worth 100,000,000 nanoseconds and each later one a tenth of the digit
        // before it, so ".25" adds 200,000,000 and 50,000,000. The digits are added to the field,
        // which must be zero on entry.
        time.nanosecond += static_cast<uint32_t>(Peek() - '0') * scale;
        scale /= 10;  // digits past nanoseconds add 0: truncation
        ++pos_;
      }
    }
    return true;
  }

  std::optional<Value> ParseDateOrDateTime() {
    const size_t start = pos_;
    LocalDate date;
    if (!ParseDate(date)) return std::nullopt;
    // The date and time are joined by "T", "t" or one space; a space is only
    // a joiner when a time ("HH:") follows it.
    const bool joined = Peek() == 'T' || Peek() == 't' ||
                        (Peek() == ' ' && IsDigit(Peek(1)) && IsDigit(Peek(2)) && Peek(3) == ':');
    // Whatever follows a plain date stays unread, including a space before a comment.
    if (!joined) return Value::OfLocalDate(date, start);
    ++pos_;
    LocalTime time;
    if (!ParseTime(time)) return std::nullopt;
    if (Peek() == 'Z' || Peek() == 'z') {
      ++pos_;
      return Value::OfOffsetDateTime(OffsetDateTime{date, time, 0}, start);
    }
    if (Peek() == '+' || Peek() == '-') {
      const bool negative = Peek() == '-';
      const size_t offset_start = pos_;
      ++pos_;
      int hours = 0;
      int minutes = 0;
      if (!ReadFixedDigits(2, hours) || !ExpectChar(':', "':' in a time offset") ||
          !ReadFixedDigits(2, minutes)) {
        return std::nullopt;
      }
      if (hours > 23 || minutes > 59) {
        Fail(offset_start, "time offset out of range");
        return std::nullopt;
      }
      // The offset is kept in minutes, and the sign covers hours and minutes together: "-08:30"
      // gives -510.
      const int total = hours * 60 + minutes;
      return Value::OfOffsetDateTime(OffsetDateTime{date, time, negative ? -total : total}, start);
    }
    return Value::OfLocalDateTime(LocalDateTime{date, time}, start);
  }

  // A view and not a copy, so the text must stay alive until Run returns.
  std::string_view in_;
  size_t pos_ = 0;
  std::optional<SyntaxFault> fault_;
  Table* root_ = nullptr;
  // Table that "key = value" lines are added to. It is moved on by ParseHeader and points into the
  // tree being built, which owns the table.
  Table* current_ = nullptr;
};

}  // namespace internal

// Every call gets a Builder of its own, so no state carries over from one parse to the next.
std::expected<Document, SyntaxFault> Parse(std::string_view text) {
  return internal::Builder(text).Run();
}

}  // namespace toml
