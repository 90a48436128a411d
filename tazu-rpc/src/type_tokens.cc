/*
 * Renders an Arrow data type as one canonical text, which the protocol hash depends on, so any
 * changed character here changes that hash. type_token switches on the type id and returns fixed
 * words for simple types, while nested types recurse through FieldToken and Wrapped, which call
 * type_token on their children. The first child that has no token ends the whole walk, and its
 * error travels up unchanged, so the caller learns of the innermost offending type rather than the
 * outer one. No state is kept between calls.
 */
#include "tazu_rpc/type_tokens.h"

#include <string>

#include "arrow/field.h"

namespace tazu_rpc::type_tokens {

namespace {

using TokenResult = std::expected<std::string, UnsupportedArrowType>;

// These short forms are part of the token text, as in "time32(ms)", so they must stay as they are.
const char* UnitText(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::kSecond: return "s";
    case arrow::TimeUnit::kMilli: return "ms";
    case arrow::TimeUnit::kMicro: return "us";
    case arrow::TimeUnit::kNano: return "ns";
  }
  // Reached only when the value is none of the enumerators, for example one cast from an integer;
  // the token then still forms, with "?" as its unit.
  return "?";
}

// "{name}{?}:{token}" with the given name in place of the field's own.
TokenResult FieldToken(const std::string& name, const arrow::Field& field) {
  // A field without a type has no type text to report, so the error carries the field's own text
  // instead.
  if (!field.type()) return std::unexpected(UnsupportedArrowType{field.ToString()});
  TokenResult inner = type_token(*field.type());
  if (!inner) return inner;
  // A nullable int32 field given the name "item" yields "item?:int32", and a non-nullable one
  // "item:int32".
  return name + (field.nullable() ? "?" : "") + ":" + *inner;
}

// Struct and union children go through this overload because their names belong to the token; list
// items and map entries pass a fixed name instead.
TokenResult FieldToken(const arrow::Field& field) { return FieldToken(field.name(), field); }

// A malformed type (missing child or parameter) can only come from a bug in
// its producer; it is reported like a type without token instead of crashing.
std::unexpected<UnsupportedArrowType> Malformed(const arrow::DataType& type) {
  return std::unexpected(UnsupportedArrowType{type.ToString()});
}

TokenResult Wrapped(const std::string& prefix, const arrow::DataType& type) {
  // The child's type is tested here too, so a list with an untyped child is reported as the whole
  // list type, not as the bare field that FieldToken would report.
  if (type.num_fields() != 1 || !type.field(0) || !type.field(0)->type()) return Malformed(type);
  // The child's own name is dropped: lists whose child is called "element" or "item" both give
  // "list<item?:int32>" for a nullable int32, so producers that name the child differently still
  // agree.
  TokenResult child = FieldToken("item", *type.field(0));
  if (!child) return child;
  return prefix + "<" + *child + ">";
}

}  // namespace

// type_debug_text is descriptive text for the reader of the message, taken from the type or from a
// field without a type; it is not itself a token.
std::string UnsupportedArrowType::ToString() const {
  return "Arrow type " + type_debug_text +
         " has no canonical token. Add one to type_tokens and to every other port at the same "
         "time: a one-sided addition changes only this port's protocol hash.";
}

std::expected<std::string, UnsupportedArrowType> type_token(const arrow::DataType& type) {
  using arrow::TypeId;
  // Every case returns, so control gets past the switch only for an id that has no case.
  switch (type.id()) {
    case TypeId::kNull: return "null";
    case TypeId::kBoolean: return "bool";
    case TypeId::kInt8: return "int8";
    case TypeId::kInt16: return "int16";
    case TypeId::kInt32: return "int32";
    case TypeId::kInt64: return "int64";
    case TypeId::kUInt8: return "uint8";
    case TypeId::kUInt16: return "uint16";
    case TypeId::kUInt32: return "uint32";
    case TypeId::kUInt64: return "uint64";
    case TypeId::kFloat16: return "float16";
    case TypeId::kFloat32: return "float32";
    case TypeId::kFloat64: return "float64";
    case TypeId::kTimestamp:
      // The zone text is copied as given, with no normalising: microseconds in UTC give
      // "timestamp(us,tz=UTC)", and another spelling of the same zone gives another token.
      if (type.timezone()) {
        return std::string("timestamp(") + UnitText(type.unit()) + ",tz=" + *type.timezone() + ")";
      }
      return std::string("timestamp(") + UnitText(type.unit()) + ")";
    case TypeId::kDate32: return "date32";
    case TypeId::kDate64: return "date64";
    case TypeId::kTime32: return std::string("time32(") + UnitText(type.unit()) + ")";
    case TypeId::kTime64: return std::string("time64(") + UnitText(type.unit()) + ")";
    case TypeId::kDuration: return std::string("duration(") + UnitText(type.unit()) + ")";
    case TypeId::kIntervalYearMonth: return "interval_months";
    case TypeId::kIntervalDayTime: return "interval_day_time";
    case TypeId::kIntervalMonthDayNano: return "interval_month_day_nano";
    case TypeId::kBinary: return "binary";
    case TypeId::kLargeBinary: return "large_binary";
    case TypeId::kBinaryView: return "binary_view";
    case TypeId::kFixedSizeBinary:
      return "fixed_size_binary(" + std::to_string(type.byte_width()) + ")";
    case TypeId::kUtf8: return "utf8";
    case TypeId::kLargeUtf8: return "large_utf8";
    case TypeId::kUtf8View: return "utf8_view";
    case TypeId::kList: return Wrapped("list", type);
    case TypeId::kListView: return Wrapped("list_view", type);
    case TypeId::kLargeList: return Wrapped("large_list", type);
    case TypeId::kLargeListView: return Wrapped("large_list_view", type);
    case TypeId::kFixedSizeList:
      // The size goes into the prefix, ahead of the bracket: three nullable float32 values give
      // "fixed_size_list(3)<item?:float32>".
      return Wrapped("fixed_size_list(" + std::to_string(type.list_size()) + ")", type);
    case TypeId::kStruct: {
      std::string out = "struct<";
      // Children keep their declared order and names, so reordering or renaming a field changes
      // the token. A struct without fields gives "struct<>".
      for (int i = 0; i < type.num_fields(); ++i) {
        if (!type.field(i)) return Malformed(type);
        TokenResult child = FieldToken(*type.field(i));
        if (!child) return child;
        if (i) out += ",";
        out += *child;
      }
      return out + ">";
    }
    case TypeId::kSparseUnion:
    case TypeId::kDenseUnion: {
      std::string out = type.id() == TypeId::kSparseUnion ? "sparse_union<" : "dense_union<";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (!type.field(i)) return Malformed(type);
        TokenResult child = FieldToken(*type.field(i));
        if (!child) return child;
        if (i) out += ",";
        // Without a type id for this position the child's index stands in, so a union with no ids
        // is numbered 0, 1, 2. With ids 5 and 7 and children a:int32 and b:utf8, a sparse union
        // reads "sparse_union<5=a:int32,7=b:utf8>".
        const int code = static_cast<size_t>(i) < type.type_ids().size()
                             ? type.type_ids()[static_cast<size_t>(i)]
                             : i;
        out += std::to_string(code) + "=" + *child;
      }
      return out + ">";
    }
    case TypeId::kDictionary: {
      // Index and value are plain types, not fields, so they carry neither a name nor a nullable
      // mark: "dictionary<index:int32,value:utf8>".
      if (!type.index_type() || !type.value_type()) return Malformed(type);
      TokenResult index = type_token(*type.index_type());
      if (!index) return index;
      TokenResult value = type_token(*type.value_type());
      if (!value) return value;
      return "dictionary<index:" + *index + ",value:" + *value + ">";
    }
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256: {
      const char* name = type.id() == TypeId::kDecimal32    ? "decimal32"
                         : type.id() == TypeId::kDecimal64  ? "decimal64"
                         : type.id() == TypeId::kDecimal128 ? "decimal128"
                                                            : "decimal256";
      // Precision is an unsigned 8-bit and scale a signed 8-bit quantity.
      return std::string(name) + "(" + std::to_string(static_cast<uint8_t>(type.precision())) +
             "," + std::to_string(static_cast<int8_t>(type.scale())) + ")";
    }
    case TypeId::kMap: {
      // A map holds one child, a struct of key and value. That struct's own name and nullability
      // do not enter the token; it is only unwrapped here.
      const arrow::DataType* entries =
          type.num_fields() == 1 && type.field(0) ? type.field(0)->type().get() : nullptr;
      if (entries == nullptr || entries->id() != TypeId::kStruct || entries->num_fields() != 2 ||
          !entries->field(0) || !entries->field(1)) {
        return std::unexpected(UnsupportedArrowType{type.ToString()});
      }
      // Fixed names again replace the fields' own, while their nullability is kept:
      // "map<key:utf8,value?:int32>".
      TokenResult key = FieldToken("key", *entries->field(0));
      if (!key) return key;
      TokenResult value = FieldToken("value", *entries->field(1));
      if (!value) return value;
      std::string out = "map<" + *key + "," + *value + ">";
      // The suffix stands after the closing bracket, and unsorted maps get no mark at all.
      if (type.keys_sorted()) out += ",keys_sorted";
      return out;
    }
    case TypeId::kRunEndEncoded: {
      // Both child types are checked up front because they are dereferenced directly below,
      // without the null test that FieldToken makes.
      if (type.num_fields() != 2 || !type.field(0) || !type.field(1) || !type.field(0)->type() ||
          !type.field(1)->type()) {
        return Malformed(type);
      }
      TokenResult ends = type_token(*type.field(0)->type());
      if (!ends) return ends;
      TokenResult values = type_token(*type.field(1)->type());
      if (!values) return values;
      return "run_end_encoded<run_ends:" + *ends + ",values:" + *values + ">";
    }
  }
  // An id without a case is an error rather than a made-up token, so it cannot slip into a hash
  // unnoticed.
  return std::unexpected(UnsupportedArrowType{type.ToString()});
}

}  // namespace tazu_rpc::type_tokens
