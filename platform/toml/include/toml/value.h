// One value of a TOML document, with the byte offset where it starts.
//
// A Value is one of ten kinds: a string, an integer, a float, a boolean, one
// of the four date-time kinds, an array or a table. It also carries the
// offset, counted in bytes from the start of the parsed text, of the first
// byte of the value as written:
//   - a scalar or a string: its first character (a sign, a digit, the opening
//     quote, "t" of true, ...);
//   - an array written as a value: its "[";  an inline table: its "{";
//   - a table opened by a header line "[a.b]": the "[" of that header; an
//     element of an array of tables: the first "[" of its "[[a.b]]" header,
//     and the array itself: the "[[" of its first header;
//   - a table that exists only because a longer header or a dotted key
//     passes through it ("a" in "[a.b]" or in "a.b = 1"): the first byte of
//     the key part that first named it;
//   - the root table: 0.
//
// Values are immutable once parsed and move-only (a document is owned by one
// place and read through const references). The typed accessors return
// nullptr when the value is of another kind, so one call both checks the kind
// and reads the payload.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "toml/datetime.h"
#include "toml/integer.h"

namespace toml {

class Array;
class Table;
namespace internal {
class Builder;
}  // namespace internal

enum class Kind {
  kString,
  kInteger,
  kFloat,
  kBoolean,
  kOffsetDateTime,
  kLocalDateTime,
  kLocalDate,
  kLocalTime,
  kArray,
  kTable,
};

// Lower-case name of a kind for diagnostics: "string", "integer", "float",
// "boolean", "offset date-time", "local date-time", "local date",
// "local time", "array", "table".
std::string_view KindName(Kind kind);

class Value {
 public:
  static Value String(std::string text, size_t offset);
  static Value OfInteger(Integer integer, size_t offset);
  static Value Float(double number, size_t offset);
  static Value Boolean(bool flag, size_t offset);
  static Value OfOffsetDateTime(const OffsetDateTime& value, size_t offset);
  static Value OfLocalDateTime(const LocalDateTime& value, size_t offset);
  static Value OfLocalDate(const LocalDate& value, size_t offset);
  static Value OfLocalTime(const LocalTime& value, size_t offset);
  static Value OfArray(Array array, size_t offset);
  static Value OfTable(Table table, size_t offset);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Kind kind() const { return kind_; }
  // Byte offset of the first byte of the value in the parsed text (see above).
  size_t offset() const { return offset_; }

  // The payload when the value has that kind, else nullptr. A string holds
  // UTF-8 text with every escape already resolved.
  const std::string* AsString() const;
  const Integer* AsInteger() const;
  const double* AsFloat() const;
  const bool* AsBoolean() const;
  const OffsetDateTime* AsOffsetDateTime() const;
  const LocalDateTime* AsLocalDateTime() const;
  const LocalDate* AsLocalDate() const;
  const LocalTime* AsLocalTime() const;
  const Array* AsArray() const;
  const Table* AsTable() const;

  // True for the four date-time kinds.
  bool IsDateTime() const;

 private:
  friend class internal::Builder;
  using Payload = std::variant<std::string, Integer, double, bool, OffsetDateTime, LocalDateTime,
                               LocalDate, LocalTime, std::unique_ptr<Array>, std::unique_ptr<Table>>;

  Value(Kind kind, Payload payload, size_t offset);
  Array* MutableArray();
  Table* MutableTable();
  void set_offset(size_t offset) { offset_ = offset; }

  Kind kind_;
  size_t offset_;
  Payload payload_;
};

}  // namespace toml
