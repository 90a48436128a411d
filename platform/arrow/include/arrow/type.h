// DataType: the logical type of an Arrow column.
//
// One immutable class for every type: a TypeId plus the parameters that the
// id uses (all other parameters keep their defaults). Types are built with the
// factory functions below and shared as DataTypePtr; they are never modified
// after construction, so they may be shared freely between threads.
//
// Parameters by id:
//   Time32, Time64, Timestamp, Duration   unit(); Timestamp also timezone()
//   FixedSizeBinary                      byte_width()
//   Decimal32/64/128/256                 precision(), scale(); byte_width() 4/8/16/32
//   List, LargeList, ListView,
//   LargeListView                        fields()[0] (the value field)
//   FixedSizeList                        fields()[0], list_size()
//   Struct                               fields() (any number, possibly zero)
//   SparseUnion, DenseUnion              fields(), type_ids() (one per field)
//   Dictionary                           index_type(), value_type(), ordered()
//   Map                                  fields()[0] (the entries field, normally a
//                                        non-nullable struct of key and value), keys_sorted()
//   RunEndEncoded                        fields()[0] run ends, fields()[1] values
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arrow {

enum class TypeId {
  kNull,
  kBoolean,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kDecimal32,
  kDecimal64,
  kDecimal128,
  kDecimal256,
  kDate32,
  kDate64,
  kTime32,
  kTime64,
  kTimestamp,
  kDuration,
  kIntervalYearMonth,
  kIntervalDayTime,
  kIntervalMonthDayNano,
  kBinary,
  kLargeBinary,
  kBinaryView,
  kFixedSizeBinary,
  kUtf8,
  kLargeUtf8,
  kUtf8View,
  kList,
  kLargeList,
  kListView,
  kLargeListView,
  kFixedSizeList,
  kStruct,
  kSparseUnion,
  kDenseUnion,
  kDictionary,
  kMap,
  kRunEndEncoded,
};

// "Int64", "Timestamp", ... (the id alone, no parameters).
const char* TypeIdName(TypeId id);

enum class TimeUnit { kSecond, kMilli, kMicro, kNano };

// "Second", "Millisecond", "Microsecond", "Nanosecond".
const char* TimeUnitName(TimeUnit unit);

// Values of the two composite interval types as stored in their buffers
// (little-endian, packed, in this field order).
struct DayTimeInterval {
  int32_t days = 0;
  int32_t milliseconds = 0;
  bool operator==(const DayTimeInterval&) const = default;
};
struct MonthDayNanoInterval {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
  bool operator==(const MonthDayNanoInterval&) const = default;
};

class Field;
using FieldPtr = std::shared_ptr<const Field>;
class DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

class DataType {
 public:
  // Everything a type can hold; the factories below fill the parts an id uses.
  struct Params {
    TimeUnit unit = TimeUnit::kSecond;
    std::optional<std::string> timezone;
    int32_t byte_width = 0;
    int32_t list_size = 0;
    int32_t precision = 0;
    int32_t scale = 0;
    std::vector<FieldPtr> fields;
    std::vector<int8_t> type_ids;
    DataTypePtr index_type;
    DataTypePtr value_type;
    bool ordered = false;
    bool keys_sorted = false;
  };

  DataType(TypeId id, Params params) : id_(id), p_(std::move(params)) {}

  TypeId id() const { return id_; }
  TimeUnit unit() const { return p_.unit; }
  const std::optional<std::string>& timezone() const { return p_.timezone; }
  // FixedSizeBinary: the value width; decimals: 4, 8, 16 or 32; others 0.
  int32_t byte_width() const { return p_.byte_width; }
  int32_t list_size() const { return p_.list_size; }
  int32_t precision() const { return p_.precision; }
  int32_t scale() const { return p_.scale; }
  const std::vector<FieldPtr>& fields() const { return p_.fields; }
  int num_fields() const { return static_cast<int>(p_.fields.size()); }
  const FieldPtr& field(int i) const { return p_.fields[static_cast<size_t>(i)]; }
  // Unions: the type id (type code) of each field, in field order.
  const std::vector<int8_t>& type_ids() const { return p_.type_ids; }
  // Dictionary: the index (key) type and the type of the dictionary values.
  const DataTypePtr& index_type() const { return p_.index_type; }
  const DataTypePtr& value_type() const { return p_.value_type; }
  bool ordered() const { return p_.ordered; }
  bool keys_sorted() const { return p_.keys_sorted; }
  const Params& params() const { return p_; }

  // Width in bits of one value of a fixed-width type (Boolean 1, Int32 32,
  // Decimal128 128, IntervalMonthDayNano 128, FixedSizeBinary 8 * width,
  // Dictionary: its index type's width); -1 for every other type.
  int bit_width() const;
  bool is_fixed_width() const { return bit_width() > 0; }
  bool is_integer() const;           // Int8..Int64, UInt8..UInt64
  bool is_signed_integer() const;    // Int8..Int64
  bool is_unsigned_integer() const;  // UInt8..UInt64
  bool is_floating() const;          // Float16, Float32, Float64
  bool is_decimal() const;           // Decimal32..Decimal256
  bool is_temporal() const;          // dates, times, timestamp, duration, intervals
  bool is_binary_like() const;       // Binary, LargeBinary, Utf8, LargeUtf8
  bool is_string() const;            // Utf8, LargeUtf8, Utf8View
  bool is_view() const;              // BinaryView, Utf8View, ListView, LargeListView
  bool is_list_like() const;         // List, LargeList, ListView, LargeListView, FixedSizeList, Map
  bool is_union() const;             // SparseUnion, DenseUnion
  bool is_nested() const;            // has child fields (lists, struct, unions, map, run-end)

  // Debug text, e.g. "Int64", "Timestamp(Millisecond, Some(\"UTC\"))",
  // "List(Field { name: \"item\", data_type: Utf8, nullable: true })".
  std::string ToString() const;

  // Structural equality: ids and every parameter, child fields by name, type
  // and nullability; child field metadata only when check_metadata is true.
  bool Equals(const DataType& other, bool check_metadata = false) const;

 private:
  TypeId id_;
  Params p_;
};

// Null-safe equality of shared types.
bool TypeEquals(const DataTypePtr& a, const DataTypePtr& b, bool check_metadata = false);

// --- Factories. Parameterless types are shared singletons. ---
DataTypePtr null();
DataTypePtr boolean();
DataTypePtr int8();
DataTypePtr int16();
DataTypePtr int32();
DataTypePtr int64();
DataTypePtr uint8();
DataTypePtr uint16();
DataTypePtr uint32();
DataTypePtr uint64();
DataTypePtr float16();
DataTypePtr float32();
DataTypePtr float64();
DataTypePtr decimal32(int32_t precision, int32_t scale);
DataTypePtr decimal64(int32_t precision, int32_t scale);
DataTypePtr decimal128(int32_t precision, int32_t scale);
DataTypePtr decimal256(int32_t precision, int32_t scale);
DataTypePtr date32();
DataTypePtr date64();
DataTypePtr time32(TimeUnit unit);
DataTypePtr time64(TimeUnit unit);
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone = {});
DataTypePtr duration(TimeUnit unit);
DataTypePtr interval_year_month();
DataTypePtr interval_day_time();
DataTypePtr interval_month_day_nano();
DataTypePtr binary();
DataTypePtr large_binary();
DataTypePtr binary_view();
DataTypePtr fixed_size_binary(int32_t byte_width);
DataTypePtr utf8();
DataTypePtr large_utf8();
DataTypePtr utf8_view();
DataTypePtr list(FieldPtr value_field);
DataTypePtr large_list(FieldPtr value_field);
DataTypePtr list_view(FieldPtr value_field);
DataTypePtr large_list_view(FieldPtr value_field);
DataTypePtr fixed_size_list(FieldPtr value_field, int32_t list_size);
// Shorthands: the value field is a nullable field named "item".
DataTypePtr list(DataTypePtr value_type);
DataTypePtr large_list(DataTypePtr value_type);
DataTypePtr fixed_size_list(DataTypePtr value_type, int32_t list_size);
DataTypePtr struct_(std::vector<FieldPtr> fields);
// type_ids must have one entry per field (by default 0, 1, 2, ...).
DataTypePtr sparse_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_ids = {});
DataTypePtr dense_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_ids = {});
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered = false);
// The usual map: entries field "entries" (non-nullable struct) of a
// non-nullable "key" field and a nullable "value" field.
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted = false);
// A map with an entries field exactly as given (IPC may carry odd ones).
DataTypePtr map(FieldPtr entries, bool keys_sorted = false);
// Run ends field "run_ends" (non-nullable), values field "values" (nullable).
DataTypePtr run_end_encoded(DataTypePtr run_ends_type, DataTypePtr values_type);
DataTypePtr run_end_encoded(FieldPtr run_ends_field, FieldPtr values_field);

}  // namespace arrow
