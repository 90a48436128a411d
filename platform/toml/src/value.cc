/*
 * Builds and reads a value that pairs a kind and a source offset with a variant payload. The
 * factories are where kind and payload alternative are matched, and the As accessors test the
 * alternative while IsDateTime tests the kind. Arrays and tables sit behind unique_ptr, so moving
 * a value hands over the pointer and leaves the container at its address.
 */
#include "toml/value.h"

#include <utility>

#include "toml/array.h"
#include "toml/table.h"

namespace toml {

// The views refer to string literals, so they stay valid for the whole program. The return after
// the switch covers a number outside the enumerators.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kInteger: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kBoolean: return "boolean";
    case Kind::kOffsetDateTime: return "offset date-time";
    case Kind::kLocalDateTime: return "local date-time";
    case Kind::kLocalDate: return "local date";
    case Kind::kLocalTime: return "local time";
    case Kind::kArray: return "array";
    case Kind::kTable: return "table";
  }
  return "unknown";
}

Value::Value(Kind kind, Payload payload, size_t offset)
    : kind_(kind), offset_(offset), payload_(std::move(payload)) {}

// Destroying a unique_ptr needs the complete Array and Table types, which the includes above
// supply here. A moved-from array or table value keeps its kind but holds a null pointer, so its
// accessors return nullptr.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Like the other factories, names the variant alternative explicitly, so no implicit conversion
// can choose another one. The kind passed beside it must match, as nothing checks the pair later.
Value Value::String(std::string text, size_t offset) {
  return Value(Kind::kString, Payload(std::in_place_type<std::string>, std::move(text)), offset);
}
Value Value::OfInteger(Integer integer, size_t offset) {
  return Value(Kind::kInteger, Payload(std::in_place_type<Integer>, integer), offset);
}
Value Value::Float(double number, size_t offset) {
  return Value(Kind::kFloat, Payload(std::in_place_type<double>, number), offset);
}
Value Value::Boolean(bool flag, size_t offset) {
  return Value(Kind::kBoolean, Payload(std::in_place_type<bool>, flag), offset);
}
Value Value::OfOffsetDateTime(const OffsetDateTime& value, size_t offset) {
  return Value(Kind::kOffsetDateTime, Payload(std::in_place_type<OffsetDateTime>, value), offset);
}
Value Value::OfLocalDateTime(const LocalDateTime& value, size_t offset) {
  return Value(Kind::kLocalDateTime, Payload(std::in_place_type<LocalDateTime>, value), offset);
}
Value Value::OfLocalDate(const LocalDate& value, size_t offset) {
  return Value(Kind::kLocalDate, Payload(std::in_place_type<LocalDate>, value), offset);
}
Value Value::OfLocalTime(const LocalTime& value, size_t offset) {
  return Value(Kind::kLocalTime, Payload(std::in_place_type<LocalTime>, value), offset);
}
Value Value::OfArray(Array array, size_t offset) {
  return Value(
      Kind::kArray,
      Payload(std::in_place_type<std::unique_ptr<Array>>, std::make_unique<Array>(std::move(array))),
      offset);
}
Value Value::OfTable(Table table, size_t offset) {
  return Value(
      Kind::kTable,
      Payload(std::in_place_type<std::unique_ptr<Table>>, std::make_unique<Table>(std::move(table))),
      offset);
}

// The accessors return nullptr when another alternative is held and never convert: AsFloat on the
// integer 3 gives nullptr, not 3.0. A returned pointer refers into this value and must not outlive
// it.
const std::string* Value::AsString() const { return std::get_if<std::string>(&payload_); }
const Integer* Value::AsInteger() const { return std::get_if<Integer>(&payload_); }
const double* Value::AsFloat() const { return std::get_if<double>(&payload_); }
const bool* Value::AsBoolean() const { return std::get_if<bool>(&payload_); }
const OffsetDateTime* Value::AsOffsetDateTime() const {
  return std::get_if<OffsetDateTime>(&payload_);
}
const LocalDateTime* Value::AsLocalDateTime() const {
  return std::get_if<LocalDateTime>(&payload_);
}
const LocalDate* Value::AsLocalDate() const { return std::get_if<LocalDate>(&payload_); }
const LocalTime* Value::AsLocalTime() const { return std::get_if<LocalTime>(&payload_); }
const Array* Value::AsArray() const {
  // get_if yields a pointer to the unique_ptr, so it is unwrapped to give callers the array
  // itself.
  const auto* p = std::get_if<std::unique_ptr<Array>>(&payload_);
  return p ? p->get() : nullptr;
}
const Table* Value::AsTable() const {
  const auto* p = std::get_if<std::unique_ptr<Table>>(&payload_);
  return p ? p->get() : nullptr;
}
Array* Value::MutableArray() {
  auto* p = std::get_if<std::unique_ptr<Array>>(&payload_);
  return p ? p->get() : nullptr;
}
Table* Value::MutableTable() {
  auto* p = std::get_if<std::unique_ptr<Table>>(&payload_);
  return p ? p->get() : nullptr;
}

// True for all four date and time kinds, including a date or a time alone.
bool Value::IsDateTime() const {
  return kind_ == Kind::kOffsetDateTime || kind_ == Kind::kLocalDateTime ||
         kind_ == Kind::kLocalDate || kind_ == Kind::kLocalTime;
}

}  // namespace toml
