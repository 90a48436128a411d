/*
 * Builds immutable type descriptors and answers questions about them: names, bit widths, families,
 * printed form and equality. The factories at the end fill a Params struct and pass it with a
 * TypeId to Make(), which returns a shared const DataType; types without parameters come from one
 * shared instance each. The id decides which parameters carry meaning, so bit_width(), ToString()
 * and Equals() look at it before reading any. Nested types keep their parts as fields, and
 * printing and comparing go down through those.
 */
#include "arrow/type.h"

#include <string>

#include "arrow/field.h"

namespace arrow {

// With no default case, a compiler that warns about unhandled enumerators can point out a new
// TypeId without a name. ToString() builds on these names, so renaming one changes printed types
// too.
const char* TypeIdName(TypeId id) {
  switch (id) {
    case TypeId::kNull: return "Null";
    case TypeId::kBoolean: return "Boolean";
    case TypeId::kInt8: return "Int8";
    case TypeId::kInt16: return "Int16";
    case TypeId::kInt32: return "Int32";
    case TypeId::kInt64: return "Int64";
    case TypeId::kUInt8: return "UInt8";
    case TypeId::kUInt16: return "UInt16";
    case TypeId::kUInt32: return "UInt32";
    case TypeId::kUInt64: return "UInt64";
    case TypeId::kFloat16: return "Float16";
    case TypeId::kFloat32: return "Float32";
    case TypeId::kFloat64: return "Float64";
    case TypeId::kDecimal32: return "Decimal32";
    case TypeId::kDecimal64: return "Decimal64";
    case TypeId::kDecimal128: return "Decimal128";
    case TypeId::kDecimal256: return "Decimal256";
    case TypeId::kDate32: return "Date32";
    case TypeId::kDate64: return "Date64";
    case TypeId::kTime32: return "Time32";
    case TypeId::kTime64: return "Time64";
    case TypeId::kTimestamp: return "Timestamp";
    case TypeId::kDuration: return "Duration";
    case TypeId::kIntervalYearMonth: return "IntervalYearMonth";
    case TypeId::kIntervalDayTime: return "IntervalDayTime";
    case TypeId::kIntervalMonthDayNano: return "IntervalMonthDayNano";
    case TypeId::kBinary: return "Binary";
    case TypeId::kLargeBinary: return "LargeBinary";
    case TypeId::kBinaryView: return "BinaryView";
    case TypeId::kFixedSizeBinary: return "FixedSizeBinary";
    case TypeId::kUtf8: return "Utf8";
    case TypeId::kLargeUtf8: return "LargeUtf8";
    case TypeId::kUtf8View: return "Utf8View";
    case TypeId::kList: return "List";
    case TypeId::kLargeList: return "LargeList";
    case TypeId::kListView: return "ListView";
    case TypeId::kLargeListView: return "LargeListView";
    case TypeId::kFixedSizeList: return "FixedSizeList";
    case TypeId::kStruct: return "Struct";
    case TypeId::kSparseUnion: return "SparseUnion";
    case TypeId::kDenseUnion: return "DenseUnion";
    case TypeId::kDictionary: return "Dictionary";
    case TypeId::kMap: return "Map";
    case TypeId::kRunEndEncoded: return "RunEndEncoded";
  }
  return "Unknown";
}

const char* TimeUnitName(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond: return "Second";
    case TimeUnit::kMilli: return "Millisecond";
    case TimeUnit::kMicro: return "Microsecond";
    case TimeUnit::kNano: return "Nanosecond";
  }
  return "Unknown";
}

// Gives the bits one slot takes in a fixed-width buffer, or -1 when the type has no such width, as
// for Utf8, List, Struct or Null. Decimal widths follow from the id alone, not from byte_width.
int DataType::bit_width() const {
  switch (id_) {
    case TypeId::kBoolean: return 1;
    case TypeId::kInt8:
    case TypeId::kUInt8: return 8;
    case TypeId::kInt16:
    case TypeId::kUInt16:
    case TypeId::kFloat16: return 16;
    case TypeId::kInt32:
    case TypeId::kUInt32:
    case TypeId::kFloat32:
    case TypeId::kDate32:
    case TypeId::kTime32:
    case TypeId::kIntervalYearMonth:
    case TypeId::kDecimal32: return 32;
    case TypeId::kInt64:
    case TypeId::kUInt64:
    case TypeId::kFloat64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kIntervalDayTime:
    case TypeId::kDecimal64: return 64;
    case TypeId::kIntervalMonthDayNano:
    case TypeId::kDecimal128: return 128;
    case TypeId::kDecimal256: return 256;
    // byte_width counts bytes, so FixedSizeBinary(16) reports 128 bits.
    case TypeId::kFixedSizeBinary: return p_.byte_width * 8;
    // A dictionary array stores indices in its slots, so the width is that of the index type: Int8
    // indices into Utf8 values give 8.
    case TypeId::kDictionary: return p_.index_type ? p_.index_type->bit_width() : -1;
    default: return -1;
  }
}

bool DataType::is_integer() const { return is_signed_integer() || is_unsigned_integer(); }
bool DataType::is_signed_integer() const {
  return id_ == TypeId::kInt8 || id_ == TypeId::kInt16 || id_ == TypeId::kInt32 || id_ == TypeId::kInt64;
}
bool DataType::is_unsigned_integer() const {
  return id_ == TypeId::kUInt8 || id_ == TypeId::kUInt16 || id_ == TypeId::kUInt32 ||
         id_ == TypeId::kUInt64;
}
bool DataType::is_floating() const {
  return id_ == TypeId::kFloat16 || id_ == TypeId::kFloat32 || id_ == TypeId::kFloat64;
}
bool DataType::is_decimal() const {
  return id_ == TypeId::kDecimal32 || id_ == TypeId::kDecimal64 || id_ == TypeId::kDecimal128 ||
         id_ == TypeId::kDecimal256;
}
bool DataType::is_temporal() const {
  switch (id_) {
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kIntervalYearMonth:
    case TypeId::kIntervalDayTime:
    case TypeId::kIntervalMonthDayNano: return true;
    default: return false;
  }
}
// Covers the types stored as offsets plus one data buffer. BinaryView, Utf8View and
// FixedSizeBinary are left out because their slots are laid out differently.
bool DataType::is_binary_like() const {
  return id_ == TypeId::kBinary || id_ == TypeId::kLargeBinary || id_ == TypeId::kUtf8 ||
         id_ == TypeId::kLargeUtf8;
}
// Utf8View counts as a string although is_binary_like() says no to it, so this test does not imply
// an offsets buffer.
bool DataType::is_string() const {
  return id_ == TypeId::kUtf8 || id_ == TypeId::kLargeUtf8 || id_ == TypeId::kUtf8View;
}
// Cuts across the other families: ListView is also list-like, and Utf8View is also a string.
bool DataType::is_view() const {
  return id_ == TypeId::kBinaryView || id_ == TypeId::kUtf8View || id_ == TypeId::kListView ||
         id_ == TypeId::kLargeListView;
}
// Map belongs here because its array is a list of entry structs, reached through offsets like any
// List.
bool DataType::is_list_like() const {
  return id_ == TypeId::kList || id_ == TypeId::kLargeList || id_ == TypeId::kListView ||
         id_ == TypeId::kLargeListView || id_ == TypeId::kFixedSizeList || id_ == TypeId::kMap;
}
bool DataType::is_union() const {
  return id_ == TypeId::kSparseUnion || id_ == TypeId::kDenseUnion;
}
// Built on the two family tests, so an id added to either becomes nested too. Dictionary is not
// nested: its values are described by value_type, not by fields.
bool DataType::is_nested() const {
  return is_list_like() || id_ == TypeId::kStruct || is_union() || id_ == TypeId::kRunEndEncoded;
}

// Renders the type as text, going down through fields and index or value types. A null field or
// type prints as "?", so an incomplete type can still appear in a message.
std::string DataType::ToString() const {
  switch (id_) {
    case TypeId::kTimestamp: {
      std::string s = std::string("Timestamp(") + TimeUnitName(p_.unit) + ", ";
      // Microseconds with the timezone UTC give Timestamp(Microsecond, Some("UTC")); without a
      // timezone the result is Timestamp(Microsecond, None).
      if (p_.timezone) {
        s += "Some(\"" + *p_.timezone + "\"))";
      } else {
        s += "None)";
      }
      return s;
    }
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration: return std::string(TypeIdName(id_)) + "(" + TimeUnitName(p_.unit) + ")";
    case TypeId::kIntervalYearMonth: return "Interval(YearMonth)";
    case TypeId::kIntervalDayTime: return "Interval(DayTime)";
    case TypeId::kIntervalMonthDayNano: return "Interval(MonthDayNano)";
    case TypeId::kFixedSizeBinary: return "FixedSizeBinary(" + std::to_string(p_.byte_width) + ")";
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return std::string(TypeIdName(id_)) + "(" + std::to_string(p_.precision) + ", " +
             std::to_string(p_.scale) + ")";
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
      return std::string(TypeIdName(id_)) + "(" +
             (p_.fields.empty() || !p_.fields[0] ? "?" : p_.fields[0]->ToString()) + ")";
    case TypeId::kFixedSizeList:
      return "FixedSizeList(" +
             (p_.fields.empty() || !p_.fields[0] ? std::string("?") : p_.fields[0]->ToString()) +
             ", " + std::to_string(p_.list_size) + ")";
    case TypeId::kStruct: {
      std::string s = "Struct([";
      for (size_t i = 0; i < p_.fields.size(); ++i) {
        if (i) s += ", ";
        s += p_.fields[i] ? p_.fields[i]->ToString() : "?";
      }
      return s + "])";
    }
    case TypeId::kSparseUnion:
    case TypeId::kDenseUnion: {
      std::string s = "Union([";
      for (size_t i = 0; i < p_.fields.size(); ++i) {
        if (i) s += ", ";
        // A field beyond the end of type_ids falls back to its position. With codes {5, 7} the two
        // fields print as (5, ...) and (7, ...).
        const int code = i < p_.type_ids.size() ? p_.type_ids[i] : static_cast<int>(i);
        s += "(" + std::to_string(code) + ", " + (p_.fields[i] ? p_.fields[i]->ToString() : "?") + ")";
      }
      return s + (id_ == TypeId::kSparseUnion ? "], Sparse)" : "], Dense)");
    }
    case TypeId::kDictionary:
      return "Dictionary(" + (p_.index_type ? p_.index_type->ToString() : std::string("?")) + ", " +
             (p_.value_type ? p_.value_type->ToString() : std::string("?")) + ")";
    case TypeId::kMap:
      return "Map(" +
             (p_.fields.empty() || !p_.fields[0] ? std::string("?") : p_.fields[0]->ToString()) +
             (p_.keys_sorted ? ", true)" : ", false)");
    case TypeId::kRunEndEncoded: {
      std::string s = "RunEndEncoded(";
      for (size_t i = 0; i < p_.fields.size(); ++i) {
        if (i) s += ", ";
        s += p_.fields[i] ? p_.fields[i]->ToString() : "?";
      }
      return s + ")";
    }
    default: return TypeIdName(id_);
  }
}

// Compares ids first, then the parameters that the id gives meaning to. check_metadata has no
// effect at this level and is just passed down to nested comparisons.
bool DataType::Equals(const DataType& other, bool check_metadata) const {
  if (this == &other) return true;
  if (id_ != other.id_) return false;
  const Params& a = p_;
  const Params& b = other.p_;
  switch (id_) {
    case TypeId::kTimestamp:
      // An absent timezone differs from any present one. When the timezones match, the unit still
      // has to be compared, hence the fallthrough.
      if (a.timezone != b.timezone) return false;
      [[fallthrough]];
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration: return a.unit == b.unit;
    case TypeId::kFixedSizeBinary: return a.byte_width == b.byte_width;
    // byte_width is not compared because the id already fixes the width of a decimal.
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256: return a.precision == b.precision && a.scale == b.scale;
    case TypeId::kDictionary:
      return a.ordered == b.ordered && TypeEquals(a.index_type, b.index_type, check_metadata) &&
             TypeEquals(a.value_type, b.value_type, check_metadata);
    default: break;
  }
  // Parameters that a type does not use keep their defaults on both sides and compare equal, so
  // Int32 passes straight through while Map is held to keys_sorted and unions to type_ids. The
  // size test must precede the loop, which indexes both field lists with one counter.
  if (a.list_size != b.list_size || a.keys_sorted != b.keys_sorted || a.type_ids != b.type_ids ||
      a.fields.size() != b.fields.size()) {
    return false;
  }
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (!FieldEquals(a.fields[i], b.fields[i], check_metadata)) return false;
  }
  return true;
}

// Two null pointers are equal, and a single null is unequal to any type. The pointer test also
// makes shared instances cheap to compare.
bool TypeEquals(const DataTypePtr& a, const DataTypePtr& b, bool check_metadata) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equals(*b, check_metadata);
}

namespace {

// All the factories end here. The const in the result is what lets fields and arrays share one
// type object without copying it.
DataTypePtr Make(TypeId id, DataType::Params p = {}) {
  return std::make_shared<const DataType>(id, std::move(p));
}

// Defines a factory around a function-local static, which C++ initializes once even with
// concurrent first calls. Repeated calls return the same pointer, so int32() == int32() holds. The
// factories with parameters allocate a new object on each call, so compare their results with
// TypeEquals() and not by pointer.
#define ARROW_SINGLETON(fn, id)                   \
  DataTypePtr fn() {                              \
    static const DataTypePtr instance = Make(id); \
    return instance;                              \
  }

DataTypePtr Unit(TypeId id, TimeUnit unit) {
  DataType::Params p;
  p.unit = unit;
  return Make(id, std::move(p));
}

// width is in bytes and has to match the id, such as 16 for kDecimal128. Precision and scale are
// stored as given, so their range is up to the caller.
DataTypePtr Decimal(TypeId id, int32_t width, int32_t precision, int32_t scale) {
  DataType::Params p;
  p.byte_width = width;
  p.precision = precision;
  p.scale = scale;
  return Make(id, std::move(p));
}

// Keeps the order of the fields, which is also the order the validator expects for the children of
// an array.
DataTypePtr WithFields(TypeId id, std::vector<FieldPtr> fields) {
  DataType::Params p;
  p.fields = std::move(fields);
  return Make(id, std::move(p));
}

// Keeps the given type codes, or numbers the fields when there are none: three fields get {0, 1,
// 2}. Filling them in here makes a defaulted union equal to one given the same codes by hand.
DataTypePtr Union(TypeId id, std::vector<FieldPtr> fields, std::vector<int8_t> type_ids) {
  if (type_ids.empty()) {
    // Has to run before fields is moved from, because it reads fields.size().
    for (size_t i = 0; i < fields.size(); ++i) type_ids.push_back(static_cast<int8_t>(i));
  }
  DataType::Params p;
  p.fields = std::move(fields);
  p.type_ids = std::move(type_ids);
  return Make(id, std::move(p));
}

}  // namespace

ARROW_SINGLETON(null, TypeId::kNull)
ARROW_SINGLETON(boolean, TypeId::kBoolean)
ARROW_SINGLETON(int8, TypeId::kInt8)
ARROW_SINGLETON(int16, TypeId::kInt16)
ARROW_SINGLETON(int32, TypeId::kInt32)
ARROW_SINGLETON(int64, TypeId::kInt64)
ARROW_SINGLETON(uint8, TypeId::kUInt8)
ARROW_SINGLETON(uint16, TypeId::kUInt16)
ARROW_SINGLETON(uint32, TypeId::kUInt32)
ARROW_SINGLETON(uint64, TypeId::kUInt64)
ARROW_SINGLETON(float16, TypeId::kFloat16)
ARROW_SINGLETON(float32, TypeId::kFloat32)
ARROW_SINGLETON(float64, TypeId::kFloat64)
ARROW_SINGLETON(date32, TypeId::kDate32)
ARROW_SINGLETON(date64, TypeId::kDate64)
ARROW_SINGLETON(interval_year_month, TypeId::kIntervalYearMonth)
ARROW_SINGLETON(interval_day_time, TypeId::kIntervalDayTime)
ARROW_SINGLETON(interval_month_day_nano, TypeId::kIntervalMonthDayNano)
ARROW_SINGLETON(binary, TypeId::kBinary)
ARROW_SINGLETON(large_binary, TypeId::kLargeBinary)
ARROW_SINGLETON(binary_view, TypeId::kBinaryView)
ARROW_SINGLETON(utf8, TypeId::kUtf8)
ARROW_SINGLETON(large_utf8, TypeId::kLargeUtf8)
ARROW_SINGLETON(utf8_view, TypeId::kUtf8View)
#undef ARROW_SINGLETON

DataTypePtr decimal32(int32_t precision, int32_t scale) {
  return Decimal(TypeId::kDecimal32, 4, precision, scale);
}
DataTypePtr decimal64(int32_t precision, int32_t scale) {
  return Decimal(TypeId::kDecimal64, 8, precision, scale);
}
DataTypePtr decimal128(int32_t precision, int32_t scale) {
  return Decimal(TypeId::kDecimal128, 16, precision, scale);
}
DataTypePtr decimal256(int32_t precision, int32_t scale) {
  return Decimal(TypeId::kDecimal256, 32, precision, scale);
}
DataTypePtr time32(TimeUnit unit) { return Unit(TypeId::kTime32, unit); }
DataTypePtr time64(TimeUnit unit) { return Unit(TypeId::kTime64, unit); }
DataTypePtr duration(TimeUnit unit) { return Unit(TypeId::kDuration, unit); }
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  DataType::Params p;
  p.unit = unit;
  p.timezone = std::move(timezone);
  return Make(TypeId::kTimestamp, std::move(p));
}
DataTypePtr fixed_size_binary(int32_t byte_width) {
  DataType::Params p;
  p.byte_width = byte_width;
  return Make(TypeId::kFixedSizeBinary, std::move(p));
}
DataTypePtr list(FieldPtr value_field) {
  return WithFields(TypeId::kList, {std::move(value_field)});
}
DataTypePtr large_list(FieldPtr value_field) {
  return WithFields(TypeId::kLargeList, {std::move(value_field)});
}
DataTypePtr list_view(FieldPtr value_field) {
  return WithFields(TypeId::kListView, {std::move(value_field)});
}
DataTypePtr large_list_view(FieldPtr value_field) {
  return WithFields(TypeId::kLargeListView, {std::move(value_field)});
}
DataTypePtr fixed_size_list(FieldPtr value_field, int32_t list_size) {
  DataType::Params p;
  p.fields = {std::move(value_field)};
  p.list_size = list_size;
  return Make(TypeId::kFixedSizeList, std::move(p));
}
// The overloads that take a type wrap it in a field named "item" and leave nullability to the
// default of field(). Use the FieldPtr overloads to choose either.
DataTypePtr list(DataTypePtr value_type) { return list(field("item", std::move(value_type))); }
DataTypePtr large_list(DataTypePtr value_type) {
  return large_list(field("item", std::move(value_type)));
}
DataTypePtr fixed_size_list(DataTypePtr value_type, int32_t list_size) {
  return fixed_size_list(field("item", std::move(value_type)), list_size);
}
DataTypePtr struct_(std::vector<FieldPtr> fields) {
  return WithFields(TypeId::kStruct, std::move(fields));
}
DataTypePtr sparse_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_ids) {
  return Union(TypeId::kSparseUnion, std::move(fields), std::move(type_ids));
}
DataTypePtr dense_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_ids) {
  return Union(TypeId::kDenseUnion, std::move(fields), std::move(type_ids));
}
// The index and value types are stored outside fields, so code that walks fields() does not see
// them. ordered takes part in Equals().
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered) {
  DataType::Params p;
  p.index_type = std::move(index_type);
  p.value_type = std::move(value_type);
  p.ordered = ordered;
  return Make(TypeId::kDictionary, std::move(p));
}
// A map has a single field: a non-null "entries" struct of a non-null "key" and a nullable
// "value". An array of it thus has one child, whose own first child holds the keys; the validator
// looks for null keys there.
DataTypePtr map(DataTypePtr key_type, DataTypePtr item_type, bool keys_sorted) {
  FieldPtr entries = field(
      "entries",
      struct_({field("key", std::move(key_type), false), field("value", std::move(item_type), true)}),
      false);
  return map(std::move(entries), keys_sorted);
}
DataTypePtr map(FieldPtr entries, bool keys_sorted) {
  DataType::Params p;
  p.fields = {std::move(entries)};
  p.keys_sorted = keys_sorted;
  return Make(TypeId::kMap, std::move(p));
}
// Run ends come first and are non-null; values come second and are nullable. The validator reads
// child 0 as the ends and child 1 as the values, so the order must not change.
DataTypePtr run_end_encoded(DataTypePtr run_ends_type, DataTypePtr values_type) {
  return run_end_encoded(field("run_ends", std::move(run_ends_type), false),
                         field("values", std::move(values_type), true));
}
DataTypePtr run_end_encoded(FieldPtr run_ends_field, FieldPtr values_field) {
  return WithFields(TypeId::kRunEndEncoded, {std::move(run_ends_field), std::move(values_field)});
}

}  // namespace arrow
