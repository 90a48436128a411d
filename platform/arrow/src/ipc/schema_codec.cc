/*
 * Translates schemas between the in-memory type model and the FlatBuffers tables of the IPC
 * format. BuildSchema writes through a SchemaBuilder and ParseSchema reads through a SchemaParser;
 * both recurse over fields and share the same depth limit. The two directions hold to one rule for
 * dictionaries: a field is written with its value type, the index type goes into a separate
 * encoding table, and an outer dictionary is numbered or listed before those nested in its values.
 * CountDictionaries follows that order, so that a batch reader can skip nested entries. The parser
 * treats its input as unverified in meaning and reports out-of-range values as errors.
 */
#include "ipc/schema_codec.h"

#include <limits>
#include <set>
#include <string>
#include <string_view>

namespace arrow::ipc::internal {

namespace {

using FieldOffsets = std::vector<flatbuffers::Offset<fb::Field>>;

// An absent string reads as an empty view. The view points into the message, so the callers here
// copy it into a std::string.
std::string_view View(const flatbuffers::String* s) {
  return s == nullptr ? std::string_view() : s->string_view();
}

fb::TimeUnit ToFb(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond: return fb::TimeUnit::SECOND;
    case TimeUnit::kMilli: return fb::TimeUnit::MILLISECOND;
    case TimeUnit::kMicro: return fb::TimeUnit::MICROSECOND;
    case TimeUnit::kNano: return fb::TimeUnit::NANOSECOND;
  }
  // Reached only by a value outside the enumerators.
  return fb::TimeUnit::SECOND;
}

// The unit comes from the message and may hold a number that has no enumerator, so falling out of
// the switch is an error here, not a default.
Result<TimeUnit> FromFb(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::SECOND: return TimeUnit::kSecond;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::kMilli;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::kMicro;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::kNano;
  }
  return Fail(Error::Ipc("unknown time unit " + std::to_string(static_cast<int>(unit))));
}

// Returns offset 0 for null or empty metadata, which leaves the field out of the table.
// ParseKeyValues turns an absent list into null, so empty metadata comes back as null.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> BuildKeyValues(
    flatbuffers::FlatBufferBuilder& fbb, const KeyValueMetadataPtr& metadata) {
  if (!metadata || metadata->empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  kvs.reserve(metadata->pairs().size());
  for (const auto& [k, v] : metadata->pairs()) {
    // FlatBuffers does not allow a string to be created while a table is being built, so both
    // strings are finished before CreateKeyValue starts.
    auto key = fbb.CreateString(k);
    auto value = fbb.CreateString(v);
    kvs.push_back(fb::CreateKeyValue(fbb, key, value));
  }
  return fbb.CreateVector(kvs);
}

// Serves both integer columns and dictionary indices. The type must be an integer: BuildField
// checks this for indices, and BuildType calls it just for its integer cases.
flatbuffers::Offset<fb::Int> BuildInt(flatbuffers::FlatBufferBuilder& fbb, const DataType& type) {
  return fb::CreateInt(fbb, type.bit_width(), type.is_signed_integer());
}

// Writes the fields of one schema. Use a single instance for the whole schema, because the counter
// for dictionary ids lives in it.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(flatbuffers::FlatBufferBuilder& fbb) : fbb_(fbb) {}

  // Writes nested parts first and the field table last, as FlatBuffers requires. A dictionary of
  // utf8 with int8 indices becomes a field of type Utf8 whose encoding holds a signed 8-bit Int.
  Result<flatbuffers::Offset<fb::Field>> BuildField(const Field& field, int depth) {
    if (depth > kMaxTypeDepth) return Fail(Error::Ipc("type nesting too deep"));
    const DataType* type = field.type().get();
    if (type == nullptr) return Fail(Error::InvalidArgument("field without a type"));
    flatbuffers::Offset<fb::DictionaryEncoding> dictionary = 0;
    if (type->id() == TypeId::kDictionary) {
      const DataType& index = *type->index_type();
      if (!index.is_integer()) {
        return Fail(Error::InvalidArgument("dictionary index type must be an integer, got " +
                                           index.ToString()));
      }
      auto index_type = BuildInt(fbb_, index);
      // The id is taken before the children are visited, so an outer dictionary gets 0 and one
      // nested in its values gets 1.
      dictionary =
          fb::CreateDictionaryEncoding(fbb_, next_dictionary_id_++, index_type, type->ordered());
      // From here on type is the value type, so the children and the type table below describe the
      // values.
      type = type->value_type().get();
      // A field table has room for one encoding, so a dictionary directly inside another has no
      // place. One deeper down, such as in a struct field of the values, works because it belongs
      // to a child field.
      if (type->id() == TypeId::kDictionary) {
        return Fail(Error::NotYetImplemented("dictionary of dictionary values"));
      }
    }
    FieldOffsets children;
    for (const FieldPtr& child : type->fields()) {
      ARROW_ASSIGN_OR_RETURN(auto c, BuildField(*child, depth + 1));
      children.push_back(c);
    }
    ARROW_ASSIGN_OR_RETURN(auto type_offset, BuildType(*type));
    auto name = fbb_.CreateString(field.name());
    auto children_vec = fbb_.CreateVector(children);
    auto metadata = BuildKeyValues(fbb_, field.metadata());
    return fb::CreateField(fbb_, name, field.nullable(), type_offset.first, type_offset.second,
                           dictionary, children_vec, metadata);
  }

 private:
  using TypeOffset = std::pair<fb::Type, flatbuffers::Offset<void>>;

  // Returns the union tag together with the untyped offset, since the field table stores both and
  // the reader needs the tag to interpret the table. Child types are not written here; BuildField
  // has already done so.
  Result<TypeOffset> BuildType(const DataType& type) {
    auto& b = fbb_;
    switch (type.id()) {
      case TypeId::kNull: return TypeOffset{fb::Type::Null, fb::CreateNull(b).Union()};
      case TypeId::kBoolean: return TypeOffset{fb::Type::Bool, fb::CreateBool(b).Union()};
      case TypeId::kInt8:
      case TypeId::kInt16:
      case TypeId::kInt32:
      case TypeId::kInt64:
      case TypeId::kUInt8:
      case TypeId::kUInt16:
      case TypeId::kUInt32:
      case TypeId::kUInt64: return TypeOffset{fb::Type::Int, BuildInt(b, type).Union()};
      case TypeId::kFloat16:
        return TypeOffset{fb::Type::FloatingPoint,
                          fb::CreateFloatingPoint(b, fb::Precision::HALF).Union()};
      case TypeId::kFloat32:
        return TypeOffset{fb::Type::FloatingPoint,
                          fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
      case TypeId::kFloat64:
        return TypeOffset{fb::Type::FloatingPoint,
                          fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
      case TypeId::kDecimal32:
      case TypeId::kDecimal64:
      case TypeId::kDecimal128:
      case TypeId::kDecimal256:
        // The four decimal types share one table, so the bit width must be written for the parser
        // to tell them apart.
        return TypeOffset{
            fb::Type::Decimal,
            fb::CreateDecimal(b, type.precision(), type.scale(), type.bit_width()).Union()};
      case TypeId::kDate32:
        return TypeOffset{fb::Type::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
      case TypeId::kDate64:
        return TypeOffset{fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
      case TypeId::kTime32:
        return TypeOffset{fb::Type::Time, fb::CreateTime(b, ToFb(type.unit()), 32).Union()};
      case TypeId::kTime64:
        return TypeOffset{fb::Type::Time, fb::CreateTime(b, ToFb(type.unit()), 64).Union()};
      case TypeId::kTimestamp: {
        // Offset 0 means no time zone, which differs from a zone that is present but empty. The
        // parser keeps the same distinction.
        flatbuffers::Offset<flatbuffers::String> tz = 0;
        if (type.timezone()) tz = b.CreateString(*type.timezone());
        return TypeOffset{fb::Type::Timestamp, fb::CreateTimestamp(b, ToFb(type.unit()), tz).Union()};
      }
      case TypeId::kDuration:
        return TypeOffset{fb::Type::Duration, fb::CreateDuration(b, ToFb(type.unit())).Union()};
      case TypeId::kIntervalYearMonth:
        return TypeOffset{fb::Type::Interval,
                          fb::CreateInterval(b, fb::IntervalUnit::YEAR_MONTH).Union()};
      case TypeId::kIntervalDayTime:
        return TypeOffset{fb::Type::Interval, fb::CreateInterval(b, fb::IntervalUnit::DAY_TIME).Union()};
      case TypeId::kIntervalMonthDayNano:
        return TypeOffset{fb::Type::Interval,
                          fb::CreateInterval(b, fb::IntervalUnit::MONTH_DAY_NANO).Union()};
      case TypeId::kBinary: return TypeOffset{fb::Type::Binary, fb::CreateBinary(b).Union()};
      case TypeId::kLargeBinary:
        return TypeOffset{fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
      case TypeId::kBinaryView:
        return TypeOffset{fb::Type::BinaryView, fb::CreateBinaryView(b).Union()};
      case TypeId::kFixedSizeBinary:
        return TypeOffset{fb::Type::FixedSizeBinary,
                          fb::CreateFixedSizeBinary(b, type.byte_width()).Union()};
      case TypeId::kUtf8: return TypeOffset{fb::Type::Utf8, fb::CreateUtf8(b).Union()};
      case TypeId::kLargeUtf8:
        return TypeOffset{fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
      case TypeId::kUtf8View: return TypeOffset{fb::Type::Utf8View, fb::CreateUtf8View(b).Union()};
      case TypeId::kList: return TypeOffset{fb::Type::List, fb::CreateList(b).Union()};
      case TypeId::kLargeList:
        return TypeOffset{fb::Type::LargeList, fb::CreateLargeList(b).Union()};
      case TypeId::kListView: return TypeOffset{fb::Type::ListView, fb::CreateListView(b).Union()};
      case TypeId::kLargeListView:
        return TypeOffset{fb::Type::LargeListView, fb::CreateLargeListView(b).Union()};
      case TypeId::kFixedSizeList:
        return TypeOffset{fb::Type::FixedSizeList, fb::CreateFixedSizeList(b, type.list_size()).Union()};
      case TypeId::kStruct: return TypeOffset{fb::Type::Struct_, fb::CreateStruct_(b).Union()};
      case TypeId::kSparseUnion:
      case TypeId::kDenseUnion: {
        // The format stores type ids as 32-bit integers, so they are widened into a temporary
        // vector.
        std::vector<int32_t> ids(type.type_ids().begin(), type.type_ids().end());
        auto ids_vec = b.CreateVector(ids);
        const auto mode = type.id() == TypeId::kDenseUnion ? fb::UnionMode::Dense : fb::UnionMode::Sparse;
        return TypeOffset{fb::Type::Union, fb::CreateUnion(b, mode, ids_vec).Union()};
      }
      case TypeId::kMap:
        return TypeOffset{fb::Type::Map, fb::CreateMap(b, type.keys_sorted()).Union()};
      case TypeId::kRunEndEncoded:
        return TypeOffset{fb::Type::RunEndEncoded, fb::CreateRunEndEncoded(b).Union()};
      // BuildField has replaced a dictionary by its value type before calling, so this case leads
      // to the error below.
      case TypeId::kDictionary: break;
    }
    return Fail(Error::NotYetImplemented("IPC type " + type.ToString()));
  }

  flatbuffers::FlatBufferBuilder& fbb_;
  int64_t next_dictionary_id_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding

class SchemaParser {
 public:
  explicit SchemaParser(std::vector<DictionaryField>* dictionaries) : dictionaries_(dictionaries) {}

  // Children are parsed before the type, because the type factories take finished child fields.
  // The encoding is applied last, wrapping the finished value type.
  Result<FieldPtr> ParseField(const fb::Field* f, int depth) {
    if (f == nullptr) return Fail(Error::Ipc("null field in schema"));
    if (depth > kMaxTypeDepth) return Fail(Error::Ipc("type nesting exceeds 64 levels"));
    std::string name(View(f->name()));
    // A dictionary field's entry comes before those nested in its values.
    size_t dictionary_slot = 0;
    const fb::DictionaryEncoding* encoding = f->dictionary();
    if (encoding != nullptr) {
      // The position is kept, not a reference, because parsing the children may append entries and
      // reallocate the vector.
      dictionary_slot = dictionaries_->size();
      // The value type is not known until the children have been parsed, so the entry starts with
      // null and is completed below.
      dictionaries_->push_back(DictionaryField{encoding->id(), nullptr});
    }
    std::vector<FieldPtr> children;
    if (const auto* kids = f->children()) {
      children.reserve(kids->size());
      for (const fb::Field* kid : *kids) {
        ARROW_ASSIGN_OR_RETURN(auto child, ParseField(kid, depth + 1));
        children.push_back(std::move(child));
      }
    }
    ARROW_ASSIGN_OR_RETURN(DataTypePtr type, ParseType(f, std::move(children)));
    if (encoding != nullptr) {
      // The format lets the index type be left out, in which case it is signed 32-bit.
      DataTypePtr index_type = int32();
      if (const fb::Int* index = encoding->index_type()) {
        ARROW_ASSIGN_OR_RETURN(index_type, IntType(index));
      }
      (*dictionaries_)[dictionary_slot].value_type = type;
      // This moves the value type away, so the slot has to be filled before it.
      type = dictionary(std::move(index_type), std::move(type), encoding->is_ordered());
    }
    return field(std::move(name), std::move(type), f->nullable(), ParseKeyValues(f->custom_metadata()));
  }

 private:
  // Used for integer columns and for dictionary indices alike; widths other than 8, 16, 32 and 64
  // are refused.
  static Result<DataTypePtr> IntType(const fb::Int* t) {
    const bool s = t->is_signed();
    switch (t->bit_width()) {
      case 8: return s ? int8() : uint8();
      case 16: return s ? int16() : uint16();
      case 32: return s ? int32() : uint32();
      case 64: return s ? int64() : uint64();
      default:
        return Fail(Error::Ipc("invalid integer bit width " + std::to_string(t->bit_width())));
    }
  }

  // Must pass before a caller indexes into children, since the message may hold any number of
  // them.
  static Result<void> ExpectChildren(const std::vector<FieldPtr>& children, size_t n, const char* what) {
    if (children.size() != n) {
      return Fail(Error::Ipc(std::string(what) + " must have " + std::to_string(n) +
                             " child field(s), got " + std::to_string(children.size())));
    }
    return Ok();
  }

  // Builds a type from the tag, its table and the parsed children. Children are taken by value so
  // that the struct and union cases can move them on.
  Result<DataTypePtr> ParseType(const fb::Field* f, std::vector<FieldPtr> children) {
    const fb::Type tag = f->type_type();
    // Defined by exclusion: a tag missing from this list counts as a leaf. A new nested type must
    // be added here as well as to the switch, or its children will be rejected.
    const bool leaf = tag != fb::Type::List && tag != fb::Type::LargeList &&
                      tag != fb::Type::ListView && tag != fb::Type::LargeListView &&
                      tag != fb::Type::FixedSizeList && tag != fb::Type::Struct_ &&
                      tag != fb::Type::Union && tag != fb::Type::Map && tag != fb::Type::RunEndEncoded;
    if (leaf && !children.empty()) {
      return Fail(Error::Ipc("primitive type with child fields"));
    }
    switch (tag) {
      case fb::Type::NONE: return Fail(Error::Ipc("field without a type"));
      case fb::Type::Null: return null();
      case fb::Type::Bool: return boolean();
      case fb::Type::Int: return IntType(f->type_as_Int());
      case fb::Type::FloatingPoint:
        switch (f->type_as_FloatingPoint()->precision()) {
          case fb::Precision::HALF: return float16();
          case fb::Precision::SINGLE: return float32();
          case fb::Precision::DOUBLE: return float64();
        }
        // Reached when the stored precision matches no enumerator; the date and interval cases
        // below work the same way.
        return Fail(Error::Ipc("unknown floating point precision"));
      case fb::Type::Decimal: {
        const auto* d = f->type_as_Decimal();
        const int32_t p = d->precision(), s = d->scale();
        int32_t max_precision;
        // The limit is the number of decimal digits that fit in full. For 32 bits, 999,999,999 is
        // below 2^31 but ten nines are not, hence 9.
        switch (d->bit_width()) {
          case 32: max_precision = 9; break;
          case 64: max_precision = 18; break;
          case 128: max_precision = 38; break;
          case 256: max_precision = 76; break;
          default:
            return Fail(Error::Ipc("invalid decimal bit width " + std::to_string(d->bit_width())));
        }
        if (p < 1 || p > max_precision) {
          return Fail(Error::Ipc("decimal precision " + std::to_string(p) + " out of range"));
        }
        // Negative scales are accepted down to -p, so precision 5 allows -5 to 5.
        if (s > p || s < -p) {
          return Fail(Error::Ipc("decimal scale " + std::to_string(s) + " out of range"));
        }
        switch (d->bit_width()) {
          case 32: return decimal32(p, s);
          case 64: return decimal64(p, s);
          case 128: return decimal128(p, s);
          // Stands for 256 bits, as the first switch has already returned for unknown widths.
          default: return decimal256(p, s);
        }
      }
      case fb::Type::Date:
        switch (f->type_as_Date()->unit()) {
          case fb::DateUnit::DAY: return date32();
          case fb::DateUnit::MILLISECOND: return date64();
        }
        return Fail(Error::Ipc("unknown date unit"));
      case fb::Type::Time: {
        const auto* t = f->type_as_Time();
        ARROW_ASSIGN_OR_RETURN(TimeUnit unit, FromFb(t->unit()));
        // A day has 86,400,000 milliseconds, which fits in 32 bits, but 86,400,000,000
        // microseconds, which does not. So seconds and milliseconds go with 32 bits, the finer
        // units with 64, and other pairs are errors.
        const bool wide = unit == TimeUnit::kMicro || unit == TimeUnit::kNano;
        if (t->bit_width() == 32 && !wide) return time32(unit);
        if (t->bit_width() == 64 && wide) return time64(unit);
        return Fail(Error::Ipc("invalid time unit and bit width"));
      }
      case fb::Type::Timestamp: {
        const auto* t = f->type_as_Timestamp();
        ARROW_ASSIGN_OR_RETURN(TimeUnit unit, FromFb(t->unit()));
        std::optional<std::string> tz;
        // An absent zone stays nullopt, while an empty string gives a zone that is set but empty.
        if (t->timezone() != nullptr) tz = std::string(View(t->timezone()));
        return timestamp(unit, std::move(tz));
      }
      case fb::Type::Duration: {
        ARROW_ASSIGN_OR_RETURN(TimeUnit unit, FromFb(f->type_as_Duration()->unit()));
        return duration(unit);
      }
      case fb::Type::Interval:
        switch (f->type_as_Interval()->unit()) {
          case fb::IntervalUnit::YEAR_MONTH: return interval_year_month();
          case fb::IntervalUnit::DAY_TIME: return interval_day_time();
          case fb::IntervalUnit::MONTH_DAY_NANO: return interval_month_day_nano();
        }
        return Fail(Error::Ipc("unknown interval unit"));
      case fb::Type::Binary: return binary();
      case fb::Type::LargeBinary: return large_binary();
      case fb::Type::BinaryView: return binary_view();
      case fb::Type::Utf8: return utf8();
      case fb::Type::LargeUtf8: return large_utf8();
      case fb::Type::Utf8View: return utf8_view();
      case fb::Type::FixedSizeBinary: {
        // The largest width accepted is 268,435,455 bytes, which makes 2,147,483,640 bits.
        const int32_t w = f->type_as_FixedSizeBinary()->byte_width();
        // The width in bits must fit the type model's 32-bit bit width.
        if (w < 0 || w > std::numeric_limits<int32_t>::max() / 8) {
          return Fail(Error::Ipc("FixedSizeBinary width " + std::to_string(w) + " out of range"));
        }
        return fixed_size_binary(w);
      }
      case fb::Type::List:
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "List"));
        return list(children[0]);
      case fb::Type::LargeList:
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "LargeList"));
        return large_list(children[0]);
      case fb::Type::ListView:
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "ListView"));
        return list_view(children[0]);
      case fb::Type::LargeListView:
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "LargeListView"));
        return large_list_view(children[0]);
      case fb::Type::FixedSizeList: {
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "FixedSizeList"));
        const int32_t n = f->type_as_FixedSizeList()->list_size();
        // A size of zero is accepted.
        if (n < 0) return Fail(Error::Ipc("negative FixedSizeList size"));
        return fixed_size_list(children[0], n);
      }
      case fb::Type::Struct_: return struct_(std::move(children));
      case fb::Type::Map: {
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 1, "Map"));
        const FieldPtr& entries = children[0];
        // The count is checked first, then the shape of the single child. A dictionary-encoded
        // entries field fails as well, because ParseField has by then wrapped it in a dictionary
        // type.
        if (entries->type()->id() != TypeId::kStruct || entries->type()->num_fields() != 2) {
          return Fail(Error::Ipc("Map entries must be a struct of two fields"));
        }
        return map(entries, f->type_as_Map()->keys_sorted());
      }
      case fb::Type::Union: {
        const auto* u = f->type_as_Union();
        std::vector<int8_t> ids;
        // Type ids may be absent, in which case each child's position serves as its id.
        if (u->type_ids() != nullptr) {
          if (u->type_ids()->size() != children.size()) {
            return Fail(Error::Ipc("union type ids do not match its children"));
          }
          std::set<int32_t> seen;
          for (int32_t id : *u->type_ids()) {
            // The range is tested before the cast to int8_t, which could otherwise change the
            // value. insert reports false for an id already seen, so 5, 5 fails at the second
            // entry.
            if (id < 0 || id > 127 || !seen.insert(id).second) {
              return Fail(Error::Ipc("invalid union type id " + std::to_string(id)));
            }
            ids.push_back(static_cast<int8_t>(id));
          }
        } else {
          // With 128 children the ids run from 0 to 127, the largest int8_t value.
          if (children.size() > 128) return Fail(Error::Ipc("union with too many children"));
          for (size_t i = 0; i < children.size(); ++i) ids.push_back(static_cast<int8_t>(i));
        }
        if (u->mode() == fb::UnionMode::Dense) return dense_union(std::move(children), ids);
        if (u->mode() == fb::UnionMode::Sparse) return sparse_union(std::move(children), ids);
        return Fail(Error::Ipc("unknown union mode"));
      }
      case fb::Type::RunEndEncoded: {
        ARROW_RETURN_NOT_OK(ExpectChildren(children, 2, "RunEndEncoded"));
        // The first child holds the run ends and the second the values; the order is fixed by the
        // format.
        const TypeId run_ends = children[0]->type()->id();
        if (run_ends != TypeId::kInt16 && run_ends != TypeId::kInt32 && run_ends != TypeId::kInt64) {
          return Fail(Error::Ipc("run ends must be Int16, Int32 or Int64"));
        }
        return run_end_encoded(children[0], children[1]);
      }
    }
    // Reached by a tag that has no case above, such as one from a newer writer.
    return Fail(Error::NotYetImplemented("IPC type tag " + std::to_string(static_cast<int>(tag))));
  }

  std::vector<DictionaryField>* dictionaries_;
};

}  // namespace

// Counts the entries ParseField would append for this type, itself included. A struct with a
// dictionary of utf8 and a dictionary of structs holding one more dictionary gives 1 + 2 = 3.
// BatchDecoder relies on this to step over nested entries, so both must change together.
int64_t CountDictionaries(const DataType& type) {
  int64_t n = 0;
  const DataType* t = &type;
  if (t->id() == TypeId::kDictionary) {
    ++n;
    t = t->value_type().get();
  }
  for (const FieldPtr& child : t->fields()) n += CountDictionaries(*child->type());
  return n;
}

// Returns the offset of the schema table without finishing the buffer, so the caller can embed it
// in a message. No other table may be under construction in fbb at the time of the call.
Result<flatbuffers::Offset<fb::Schema>> BuildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                                    const Schema& schema) {
  // Shared by all fields, so that dictionary ids stay unique within the schema.
  SchemaBuilder builder(fbb);
  FieldOffsets fields;
  fields.reserve(schema.fields().size());
  for (const FieldPtr& f : schema.fields()) {
    ARROW_ASSIGN_OR_RETURN(auto offset, builder.BuildField(*f, 0));
    fields.push_back(offset);
  }
  auto fields_vec = fbb.CreateVector(fields);
  auto metadata = BuildKeyValues(fbb, schema.metadata());
  // The byte order is always written as little-endian, the one ParseSchema accepts.
  return fb::CreateSchema(fbb, fb::Endianness::Little, fields_vec, metadata);
}

// Null and empty lists both give null. Null entries are skipped, and a missing key or value
// becomes an empty string.
KeyValueMetadataPtr ParseKeyValues(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  if (kvs == nullptr || kvs->size() == 0) return nullptr;
  std::vector<KeyValueMetadata::Pair> pairs;
  pairs.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    if (kv == nullptr) continue;
    pairs.emplace_back(std::string(View(kv->key())), std::string(View(kv->value())));
  }
  return key_value_metadata(std::move(pairs));
}

// On success, dictionaries holds one entry per dictionary field in pre-order. The header checks
// come before it is cleared, but a failure in a field leaves it partly filled, so use its contents
// only after success.
Result<SchemaPtr> ParseSchema(const fb::Schema* s, std::vector<DictionaryField>* dictionaries) {
  if (s == nullptr) return Fail(Error::Ipc("missing schema table"));
  if (s->endianness() != fb::Endianness::Little) {
    return Fail(Error::NotYetImplemented("big-endian IPC data"));
  }
  if (const auto* features = s->features()) {
    for (flatbuffers::uoffset_t i = 0; i < features->size(); ++i) {
      // Body compression is refused here, before any batch is read; other features are passed
      // over.
      if (LoadScalar(features, i) == fb::Feature::COMPRESSED_BODY) {
        return Fail(Error::NotYetImplemented("compressed IPC bodies are not supported"));
      }
    }
  }
  dictionaries->clear();
  SchemaParser parser(dictionaries);
  std::vector<FieldPtr> fields;
  if (const auto* fs = s->fields()) {
    fields.reserve(fs->size());
    // Fields are parsed in schema order, which sets the order of the dictionary entries that batch
    // decoding later follows.
    for (const fb::Field* f : *fs) {
      ARROW_ASSIGN_OR_RETURN(auto parsed, parser.ParseField(f, 0));
      fields.push_back(std::move(parsed));
    }
  }
  return schema(std::move(fields), ParseKeyValues(s->custom_metadata()));
}

}  // namespace arrow::ipc::internal
