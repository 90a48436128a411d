/*
 * Converts an Arrow array to another type, reusing the input's buffers where the layout allows.
 * Cast returns at once for equal types, asks CanCast whether the pair is supported, then tries one
 * conversion family after another; the order matters because later tests are broader. Numeric and
 * temporal values pass through Number, a wide intermediate that StoreNumber narrows with range
 * checks, while binary-like output goes through builders. Dictionary and nested types recurse into
 * Cast for their values or children. A single value that cannot be converted becomes null when
 * options.safe is set and otherwise fails the whole cast.
 */
#include "arrow/cast.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "arrow/bit_util.h"
#include "arrow/builder.h"
#include "arrow/field.h"
#include "arrow/validate.h"

namespace arrow {

namespace {

// --- Type classes ---

bool IsIntegerId(TypeId id) {
  switch (id) {
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64: return true;
    default: return false;
  }
}
bool IsFloatId(TypeId id) {
  return id == TypeId::kFloat16 || id == TypeId::kFloat32 || id == TypeId::kFloat64;
}
// Boolean counts as a number but not as an integer, so CanCast lets it convert to and from numeric
// types but not to temporal ones.
bool IsNumberId(TypeId id) { return IsIntegerId(id) || IsFloatId(id) || id == TypeId::kBoolean; }
// Temporal types whose value is one integer.
bool IsTemporalIntId(TypeId id) {
  switch (id) {
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
    case TypeId::kIntervalYearMonth: return true;
    default: return false;
  }
}
bool IsStringId(TypeId id) { return id == TypeId::kUtf8 || id == TypeId::kLargeUtf8; }
// Covers the variable-length layouts only. Fixed-size binary is left out because it is accepted as
// a source in some casts but has no builder branch in AppendBinary.
bool IsBinaryLikeId(TypeId id) {
  return IsStringId(id) || id == TypeId::kBinary || id == TypeId::kLargeBinary;
}
bool IsListId(TypeId id) { return id == TypeId::kList || id == TypeId::kLargeList; }

Error Unsupported(const DataType& from, const DataType& to) {
  return Error::Cast("Casting from " + from.ToString() + " to " + to.ToString() + " not supported");
}

using bit_util::FloatToHalf;
using bit_util::HalfToFloat;

// --- Numbers ---

struct Number {
  // Selects the live member: f when true, i when false. The other one keeps its zero default.
  bool is_float = false;
  // 128 bits hold the full range of both int64_t and uint64_t, so one signed comparison can check
  // any integer source against any integer target.
  __int128 i = 0;
  double f = 0;
};

// Reads logical element i, adding the array offset because the raw buffer is indexed directly. It
// does not look at validity, so callers test IsNull first; a type outside the switch yields
// integer 0.
Number LoadNumber(const ArrayData& d, int64_t i) {
  const uint8_t* p = d.buffers[1]->data();
  const int64_t slot = d.offset + i;
  Number n;
  switch (d.type->id()) {
    case TypeId::kBoolean: n.i = bit_util::GetBit(p, slot); break;
    case TypeId::kInt8: n.i = bit_util::LoadUnaligned<int8_t>(p, slot); break;
    case TypeId::kInt16: n.i = bit_util::LoadUnaligned<int16_t>(p, slot); break;
    case TypeId::kInt32:
    case TypeId::kDate32:
    case TypeId::kTime32:
    case TypeId::kIntervalYearMonth: n.i = bit_util::LoadUnaligned<int32_t>(p, slot); break;
    case TypeId::kInt64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration: n.i = bit_util::LoadUnaligned<int64_t>(p, slot); break;
    case TypeId::kUInt8: n.i = bit_util::LoadUnaligned<uint8_t>(p, slot); break;
    case TypeId::kUInt16: n.i = bit_util::LoadUnaligned<uint16_t>(p, slot); break;
    case TypeId::kUInt32: n.i = bit_util::LoadUnaligned<uint32_t>(p, slot); break;
    case TypeId::kUInt64: n.i = bit_util::LoadUnaligned<uint64_t>(p, slot); break;
    case TypeId::kFloat16:
      n.is_float = true;
      // Half and single floats widen to double without loss, so a single field serves all three
      // float widths.
      n.f = HalfToFloat(bit_util::LoadUnaligned<uint16_t>(p, slot));
      break;
    case TypeId::kFloat32:
      n.is_float = true;
      n.f = bit_util::LoadUnaligned<float>(p, slot);
      break;
    case TypeId::kFloat64:
      n.is_float = true;
      n.f = bit_util::LoadUnaligned<double>(p, slot);
      break;
    default: break;
  }
  return n;
}

// Narrows n to T and writes it, or returns false and leaves the slot untouched. Fractions are
// dropped toward zero before the range check, so for uint8_t 255.9 stores 255, -0.9 stores 0, and
// 256.0 is refused.
template <typename T>
bool StoreInt(uint8_t* values, int64_t i, const Number& n) {
  __int128 v;
  if (n.is_float) {
    // NaN and infinity have no integer value, and converting them to an integer type would be
    // undefined behaviour.
    if (!std::isfinite(n.f)) return false;
    const double t = std::trunc(n.f);
    // Every integer target fits in +-2^64; reject anything beyond first.
    if (t < -18446744073709551616.0 || t > 18446744073709551616.0) return false;
    // The bound above makes this conversion well defined. Exactly 2^64 still gets through it, fits
    // in 128 bits, and is then refused by the range check on T.
    v = static_cast<__int128>(t);
  } else {
    v = n.i;
  }
  if (v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return false;
  }
  bit_util::StoreUnaligned<T>(values, i, static_cast<T>(v));
  return true;
}

// Integers beyond 2^53 in magnitude may round here, and callers accept that as a normal conversion
// rather than a failure.
double AsDouble(const Number& n) { return n.is_float ? n.f : static_cast<double>(n.i); }

// Stores n converted to the target type at index i; false when the value is
// not representable.
bool StoreNumber(TypeId to, uint8_t* values, int64_t i, const Number& n) {
  switch (to) {
    case TypeId::kBoolean: {
      // Any non-zero value is true, including NaN, since NaN != 0 holds. This conversion cannot
      // fail.
      const bool v = n.is_float ? n.f != 0 : n.i != 0;
      bit_util::SetBitTo(values, i, v);
      return true;
    }
    case TypeId::kInt8: return StoreInt<int8_t>(values, i, n);
    case TypeId::kInt16: return StoreInt<int16_t>(values, i, n);
    case TypeId::kInt32:
    case TypeId::kDate32:
    case TypeId::kTime32:
    case TypeId::kIntervalYearMonth: return StoreInt<int32_t>(values, i, n);
    case TypeId::kInt64:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration: return StoreInt<int64_t>(values, i, n);
    case TypeId::kUInt8: return StoreInt<uint8_t>(values, i, n);
    case TypeId::kUInt16: return StoreInt<uint16_t>(values, i, n);
    case TypeId::kUInt32: return StoreInt<uint32_t>(values, i, n);
    case TypeId::kUInt64: return StoreInt<uint64_t>(values, i, n);
    case TypeId::kFloat64: bit_util::StoreUnaligned<double>(values, i, AsDouble(n)); return true;
    case TypeId::kFloat32: {
      const double d = AsDouble(n);
      // Only finite values can be out of range; infinity and NaN carry over unchanged. Lost
      // precision is not an error either: integer 16777217 is stored as 16777216.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
      bit_util::StoreUnaligned<float>(values, i, static_cast<float>(d));
      return true;
    }
    case TypeId::kFloat16: {
      const double d = AsDouble(n);
      // 65504 is the largest finite half float. Without this test a value such as 70000 would turn
      // into infinity instead of being reported as unrepresentable.
      if (std::isfinite(d) && std::fabs(d) > 65504.0) return false;
      bit_util::StoreUnaligned<uint16_t>(values, i, FloatToHalf(static_cast<float>(d)));
      return true;
    }
    default: return false;
  }
}

// --- Output of fixed-width results ---

enum class Outcome { kValue, kNull, kUnrepresentable };

// Builds a fixed-width array of `to` with n slots; produce(i, values) writes
// slot i and answers what it did.
template <typename Produce>
Result<ArrayPtr> MakeFixedWidth(const DataTypePtr& to, int64_t n, const CastOptions& options,
                                const DataType& from, Produce&& produce) {
  const int width = to->bit_width();
  // One-bit types are packed, so their size is counted in bits; other types take whole bytes per
  // slot. Ten int32 values need 10 * (32 / 8) = 40 bytes.
  const int64_t bytes = width == 1 ? bit_util::BytesForBits(n) : n * (width / 8);
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<Buffer> values, Buffer::Allocate(bytes));
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<Buffer> validity, Buffer::Allocate(bit_util::BytesForBits(n)));
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    const Outcome o = produce(i, values->mutable_data());
    if (o == Outcome::kValue) {
      // Bits are only set here, not cleared, so null slots depend on the validity buffer starting
      // out as zeros.
      bit_util::SetBit(validity->mutable_data(), i);
      continue;
    }
    // In safe mode an unrepresentable value falls through and is counted as a null. Otherwise the
    // first one ends the cast, and the error names its index.
    if (o == Outcome::kUnrepresentable && !options.safe) {
      return Fail(Error::Cast("value at " + std::to_string(i) + " of " + from.ToString() +
                              " cannot be represented as " + to->ToString()));
    }
    ++nulls;
  }
  // Without nulls the validity buffer is dropped, as Arrow lets an absent bitmap mean that every
  // slot is valid.
  return MakeArray(ArrayData::Make(to, n, {nulls ? BufferPtr(validity) : nullptr, values}, nulls));
}

// --- Temporal scaling ---

int64_t UnitsPerSecond(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond: return 1;
    case TimeUnit::kMilli: return 1000;
    case TimeUnit::kMicro: return 1000000;
    case TimeUnit::kNano: return 1000000000;
  }
  return 1;
}

// Rounds toward negative infinity, where C++ division rounds toward zero. One second before the
// epoch must fall on the previous day: -1 / 86400 gives 0 with a remainder, the signs differ, and
// the result becomes -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// v * multiply / divide (floor), or nullopt on overflow.
std::optional<int64_t> Rescale(int64_t v, int64_t multiply, int64_t divide) {
  int64_t out;
  // Nanosecond targets reach this limit quickly: one day is 86400000000000 ns, so day 106751 still
  // fits in 64 bits and day 106752 overflows.
  if (__builtin_mul_overflow(v, multiply, &out)) return std::nullopt;
  return FloorDiv(out, divide);
}

// The factor pair converting a value of `from` into `to` for the temporal
// conversions that change scale; nullopt when the pair is not such one.
std::optional<std::pair<int64_t, int64_t>> TemporalScale(const DataType& from, const DataType& to) {
  const TypeId f = from.id();
  const TypeId t = to.id();
  constexpr int64_t kMsPerDay = 86400000;
  // Builds the pair so that one side is always 1. Seconds to milliseconds gives {1000, 1} and
  // microseconds to seconds gives {1, 1000000}; the units are powers of 1000, so the division is
  // exact.
  auto ratio = [](int64_t from_per_s, int64_t to_per_s) -> std::pair<int64_t, int64_t> {
    if (to_per_s >= from_per_s) return {to_per_s / from_per_s, 1};
    return {1, from_per_s / to_per_s};
  };
  // Time32 and Time64 count as one kind because they differ only in width and unit. Two timestamps
  // with the same unit give {1, 1}, which copies the values unchanged.
  const bool same_kind = (f == t && (f == TypeId::kTimestamp || f == TypeId::kDuration)) ||
                         ((f == TypeId::kTime32 || f == TypeId::kTime64) &&
                          (t == TypeId::kTime32 || t == TypeId::kTime64));
  if (same_kind) return ratio(UnitsPerSecond(from.unit()), UnitsPerSecond(to.unit()));
  if (f == TypeId::kDate32 && t == TypeId::kDate64) return std::make_pair(kMsPerDay, int64_t{1});
  if (f == TypeId::kDate64 && t == TypeId::kDate32) return std::make_pair(int64_t{1}, kMsPerDay);
  if (f == TypeId::kTimestamp && t == TypeId::kDate64) {
    // Date64 counts milliseconds, so this is a plain unit change to 1000 per second and the time
    // of day stays in the result.
    return ratio(UnitsPerSecond(from.unit()), 1000);
  }
  if (f == TypeId::kTimestamp && t == TypeId::kDate32) {
    // Dividing by the units in a day drops the time of day. For milliseconds the divisor is 1000 *
    // 86400 = 86400000.
    return std::make_pair(int64_t{1}, UnitsPerSecond(from.unit()) * 86400);
  }
  if (f == TypeId::kDate32 && t == TypeId::kTimestamp) {
    return std::make_pair(UnitsPerSecond(to.unit()) * 86400, int64_t{1});
  }
  if (f == TypeId::kDate64 && t == TypeId::kTimestamp) {
    return ratio(1000, UnitsPerSecond(to.unit()));
  }
  return std::nullopt;
}

// --- Binary-like reading and writing ---

std::string_view BinaryValue(const ArrayDataPtr& d, int64_t i) {
  // The array wrappers are temporaries, so the returned view must be used while the caller still
  // holds d. The index is logical; the wrapper deals with the array offset.
  switch (d->type->id()) {
    case TypeId::kLargeBinary:
    case TypeId::kLargeUtf8: return LargeBinaryArray(d).GetView(i);
    case TypeId::kFixedSizeBinary: return FixedSizeBinaryArray(d).GetView(i);
    default: return BinaryArray(d).GetView(i);
  }
}

Result<void> AppendBinary(ArrayBuilder& b, std::string_view v) {
  // The static_casts trust that the builder's class matches its type id, which is why the switch
  // is on the builder's own type and not on a type passed by the caller.
  switch (b.type()->id()) {
    case TypeId::kUtf8: return static_cast<StringBuilder&>(b).Append(v);
    case TypeId::kLargeUtf8: return static_cast<LargeStringBuilder&>(b).Append(v);
    case TypeId::kBinary: return static_cast<BinaryBuilder&>(b).Append(v);
    case TypeId::kLargeBinary: return static_cast<LargeBinaryBuilder&>(b).Append(v);
    case TypeId::kDictionary: return static_cast<DictionaryBuilder&>(b).Append(v);
    default: return Fail(Error::Cast("not a binary builder"));
  }
}

std::string FormatNumber(const Number& n, TypeId from) {
  if (from == TypeId::kBoolean) return n.i ? "true" : "false";
  if (!n.is_float) {
    // __int128 has no to_string; every integer source fits in 64 bits.
    if (n.i < 0) return std::to_string(static_cast<int64_t>(n.i));
    // The unsigned route is needed for uint64 values above the int64 maximum, which would print as
    // negative numbers through int64_t.
    return std::to_string(static_cast<uint64_t>(n.i));
  }
  if (std::isnan(n.f)) return "NaN";
  if (std::isinf(n.f)) return n.f > 0 ? "inf" : "-inf";
  char buf[64];
  std::to_chars_result r;
  if (from == TypeId::kFloat64) {
    r = std::to_chars(buf, buf + sizeof buf, n.f);
  } else {
    // Formatting at single precision keeps the shortest text for the source type. A float 0.1
    // prints as 0.1, while its widened double would print as 0.10000000149011612.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(n.f));
  }
  return std::string(buf, r.ptr);
}

// Parses the whole text or returns nullopt; empty text, surrounding spaces and trailing characters
// are refused. It checks only the 64-bit range, leaving narrower limits to StoreNumber: "300"
// parses for an int8 target and is refused when stored.
std::optional<Number> ParseNumber(std::string_view text, TypeId to) {
  Number n;
  if (to == TypeId::kBoolean) {
    std::string lower(text);
    // The cast to unsigned char is required because tolower is undefined for negative char values,
    // which non-ASCII bytes can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "t" || lower == "yes" || lower == "y" || lower == "on" ||
        lower == "1") {
      n.i = 1;
      return n;
    }
    if (lower == "false" || lower == "f" || lower == "no" || lower == "n" || lower == "off" ||
        lower == "0") {
      return n;
    }
    return std::nullopt;
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (IsFloatId(to)) {
    double d;
    auto r = std::from_chars(begin, end, d);
    // Requiring r.ptr to reach the end rejects partial matches such as "1.5abc", which from_chars
    // would otherwise accept as 1.5.
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    n.is_float = true;
    n.f = d;
    return n;
  }
  if (begin != end && *begin == '+') ++begin;
  // Negative text needs the signed parser, because from_chars takes no minus sign for unsigned
  // types. Everything else is parsed as unsigned to reach the top of the uint64 range.
  if (begin != end && *begin == '-') {
    int64_t v;
    auto r = std::from_chars(begin, end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    n.i = v;
  } else {
    uint64_t v;
    auto r = std::from_chars(begin, end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    n.i = v;
  }
  return n;
}

// Gathers values[indices] for fixed-width and binary-like value arrays.
Result<ArrayPtr> TakeDictionary(const ArrayDataPtr& dict_array, const ArrayPtr& values,
                                const CastOptions& options) {
  DictionaryArray dict(dict_array);
  const int64_t n = dict.length();
  const DataTypePtr& to = values->type();
  const ArrayDataPtr& v = values->data();
  // Resolves a row to a position in the values. A null row and a key outside the values both give
  // nullopt, so a bad key becomes a null whatever options.safe says, and no out-of-bounds slot is
  // read.
  auto key_at = [&](int64_t i) -> std::optional<int64_t> {
    if (dict.IsNull(i)) return std::nullopt;
    const int64_t key = dict.GetIndex(i);
    if (key < 0 || key >= v->length) return std::nullopt;
    return key;
  };
  if (IsBinaryLikeId(to->id())) {
    ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr b, MakeBuilder(to));
    for (int64_t i = 0; i < n; ++i) {
      auto key = key_at(i);
      // A row is null if its key is missing or if the dictionary entry it points to is itself
      // null; both cases must be tested.
      if (!key || v->IsNull(*key)) {
        ARROW_RETURN_NOT_OK(b->AppendNull());
      } else {
        ARROW_RETURN_NOT_OK(AppendBinary(*b, BinaryValue(v, *key)));
      }
    }
    return b->Finish();
  }
  const int width = to->bit_width();
  // The copy below moves only flat slots, so types without a fixed width are refused. A dictionary
  // target is refused too, since the result built here would carry keys without their dictionary.
  if (width <= 0 || to->id() == TypeId::kDictionary) {
    return Fail(Error::Cast("Casting from " + dict_array->type->ToString() + " to " +
                            to->ToString() + " not supported"));
  }
  return MakeFixedWidth(to, n, options, *dict_array->type, [&](int64_t i, uint8_t* out) {
    auto key = key_at(i);
    if (!key || v->IsNull(*key)) return Outcome::kNull;
    // The key is relative to the values array, but the copy reads the raw buffer, so the array
    // offset has to be added by hand.
    const int64_t slot = v->offset + *key;
    if (width == 1) {
      bit_util::SetBitTo(out, i, bit_util::GetBit(v->buffers[1]->data(), slot));
    } else {
      std::memcpy(out + i * (width / 8), v->buffers[1]->data() + slot * (width / 8),
                  static_cast<size_t>(width / 8));
    }
    return Outcome::kValue;
  });
}

// Rewrites list offsets at another width. Entries before d.offset are converted too, because the
// result keeps the same array offset: offset 2 and length 3 need 2 + 3 + 1 = 6 entries. An empty
// array still gets one entry.
template <typename From, typename To>
Result<BufferPtr> ConvertOffsets(const ArrayData& d) {
  const int64_t count = d.length == 0 ? 1 : d.offset + d.length + 1;
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<Buffer> out,
                         Buffer::Allocate(count * static_cast<int64_t>(sizeof(To))));
  // Bounds the loop by what the source really holds, so a missing or short offsets buffer is not
  // read past its end.
  const int64_t available = d.buffers[1] ? d.buffers[1]->size() / static_cast<int64_t>(sizeof(From)) : 0;
  for (int64_t k = 0; k < count && k < available; ++k) {
    const From v = bit_util::LoadUnaligned<From>(d.buffers[1]->data(), k);
    // Only narrowing can trigger this. It fails even in safe mode, since a lost offset would
    // damage the list structure and cannot be replaced by a null value.
    if (static_cast<int64_t>(v) > static_cast<int64_t>(std::numeric_limits<To>::max())) {
      return Fail(Error::Cast("list offsets do not fit 32 bits"));
    }
    bit_util::StoreUnaligned<To>(out->mutable_data(), k, static_cast<To>(v));
  }
  return BufferPtr(out);
}

}  // namespace

bool CanCast(const DataType& from, const DataType& to) {
  const TypeId f = from.id();
  const TypeId t = to.id();
  if (from.Equals(to, true)) return true;
  // A null array converts to whatever type a builder can be made for. The shared_ptr is a
  // non-owning alias of the reference, so it deletes nothing and must not outlive this call.
  if (f == TypeId::kNull)
    return MakeBuilder(std::shared_ptr<const DataType>(std::shared_ptr<const DataType>(), &to)).has_value();
  if (IsNumberId(f) && IsNumberId(t)) return true;
  // Integers and temporal values exchange their raw count with no scaling, so a Date32 of 1
  // becomes integer 1. Floats and booleans are not accepted here.
  if ((IsIntegerId(f) && IsTemporalIntId(t)) || (IsTemporalIntId(f) && IsIntegerId(t))) return true;
  if (TemporalScale(from, to)) return true;
  if (f == TypeId::kTimestamp && t == TypeId::kTimestamp) return true;
  if (IsNumberId(f) && IsStringId(t)) return true;
  if (IsStringId(f) && IsNumberId(t)) return true;
  if (IsBinaryLikeId(f) && IsBinaryLikeId(t)) return true;
  if (f == TypeId::kFixedSizeBinary && (t == TypeId::kBinary || t == TypeId::kLargeBinary)) {
    return true;
  }
  if (f == TypeId::kDictionary) {
    // The cast works on the dictionary's values, so they must be convertible first. The target
    // must also be something TakeDictionary can gather: fixed-width slots or binary-like values.
    if (!CanCast(*from.value_type(), to)) return false;
    return to.bit_width() > 0 || IsBinaryLikeId(t);
  }
  if (t == TypeId::kDictionary) {
    // Encoding goes through DictionaryBuilder with string views, which limits the dictionary's
    // values to binary-like types.
    return to.index_type()->is_integer() && IsBinaryLikeId(to.value_type()->id()) &&
           CanCast(from, *to.value_type());
  }
  if (IsListId(f) && IsListId(t)) return CanCast(*from.field(0)->type(), *to.field(0)->type());
  if (f == TypeId::kFixedSizeList && t == TypeId::kFixedSizeList) {
    return from.list_size() == to.list_size() && CanCast(*from.field(0)->type(), *to.field(0)->type());
  }
  if ((f == TypeId::kStruct && t == TypeId::kStruct) || (f == TypeId::kMap && t == TypeId::kMap)) {
    // Children are matched by position, not by name, so both sides need the same number of fields.
    if (from.num_fields() != to.num_fields()) return false;
    for (int i = 0; i < from.num_fields(); ++i) {
      if (!CanCast(*from.field(i)->type(), *to.field(i)->type())) return false;
    }
    return true;
  }
  return false;
}

Result<ArrayPtr> Cast(const Array& array, const DataTypePtr& to, const CastOptions& options) {
  if (!to) return Fail(Error::Cast("no target type"));
  const ArrayDataPtr& d = array.data();
  const DataType& from = *d->type;
  const TypeId f = from.id();
  const TypeId t = to->id();
  const int64_t n = d->length;
  // Equal types need no conversion, so the result shares the input's data instead of copying it.
  if (from.Equals(*to, true)) return MakeArray(d);
  // The branches below test only broad type classes and rely on this gate to have removed
  // unsupported pairs, such as float to timestamp.
  if (!CanCast(from, *to)) return Fail(Unsupported(from, *to));

  if (f == TypeId::kNull) return MakeArrayOfNull(to, n, options.max_null_bytes);

  // Scale-changing temporal conversions.
  if (auto scale = TemporalScale(from, *to)) {
    const auto [multiply, divide] = *scale;
    return MakeFixedWidth(to, n, options, from, [&](int64_t i, uint8_t* out) {
      if (d->IsNull(i)) return Outcome::kNull;
      const auto v = Rescale(static_cast<int64_t>(LoadNumber(*d, i).i), multiply, divide);
      if (!v) return Outcome::kUnrepresentable;
      Number scaled;
      scaled.i = *v;
      // The rescaled count fits 64 bits but the target may hold only 32, so the range is checked
      // again while storing.
      return StoreNumber(t, out, i, scaled) ? Outcome::kValue : Outcome::kUnrepresentable;
    });
  }

  const bool number_like_from = IsNumberId(f) || IsTemporalIntId(f);
  const bool number_like_to = IsNumberId(t) || IsTemporalIntId(t);
  if (number_like_from && number_like_to) {
    return MakeFixedWidth(to, n, options, from, [&](int64_t i, uint8_t* out) {
      if (d->IsNull(i)) return Outcome::kNull;
      return StoreNumber(t, out, i, LoadNumber(*d, i)) ? Outcome::kValue : Outcome::kUnrepresentable;
    });
  }

  if (IsNumberId(f) && IsStringId(t)) {
    ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr b, MakeBuilder(to));
    for (int64_t i = 0; i < n; ++i) {
      if (d->IsNull(i)) {
        ARROW_RETURN_NOT_OK(b->AppendNull());
      } else {
        ARROW_RETURN_NOT_OK(AppendBinary(*b, FormatNumber(LoadNumber(*d, i), f)));
      }
    }
    return b->Finish();
  }

  if (IsStringId(f) && IsNumberId(t)) {
    return MakeFixedWidth(to, n, options, from, [&](int64_t i, uint8_t* out) {
      if (d->IsNull(i)) return Outcome::kNull;
      auto parsed = ParseNumber(BinaryValue(d, i), t);
      if (!parsed) return Outcome::kUnrepresentable;
      return StoreNumber(t, out, i, *parsed) ? Outcome::kValue : Outcome::kUnrepresentable;
    });
  }

  if ((IsBinaryLikeId(f) || f == TypeId::kFixedSizeBinary) && IsBinaryLikeId(t)) {
    ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr b, MakeBuilder(to));
    // String sources are taken as already valid UTF-8, and binary targets accept arbitrary bytes,
    // so only binary to string needs the check.
    const bool check_utf8 = IsStringId(t) && !IsStringId(f);
    for (int64_t i = 0; i < n; ++i) {
      if (d->IsNull(i)) {
        ARROW_RETURN_NOT_OK(b->AppendNull());
        continue;
      }
      const std::string_view v = BinaryValue(d, i);
      if (check_utf8 && !IsValidUtf8(reinterpret_cast<const uint8_t*>(v.data()), v.size())) {
        if (!options.safe) {
          return Fail(Error::Cast("value at " + std::to_string(i) + " is not valid UTF-8"));
        }
        ARROW_RETURN_NOT_OK(b->AppendNull());
        continue;
      }
      ARROW_RETURN_NOT_OK(AppendBinary(*b, v));
    }
    return b->Finish();
  }

  if (f == TypeId::kDictionary) {
    // Each dictionary entry is converted once, however many rows use it. As a result, outside safe
    // mode an entry that cannot be converted fails the cast even if no row refers to it.
    ARROW_ASSIGN_OR_RETURN(ArrayPtr values, Cast(Array(d->dictionary), to, options));
    return TakeDictionary(d, values, options);
  }

  if (t == TypeId::kDictionary) {
    // Converting to the value type first leaves only binary-like values to encode, and any failed
    // conversions already appear as nulls in the intermediate array.
    ARROW_ASSIGN_OR_RETURN(ArrayPtr values, Cast(array, to->value_type(), options));
    DictionaryBuilder b(to);
    const ArrayDataPtr& v = values->data();
    for (int64_t i = 0; i < n; ++i) {
      if (v->IsNull(i)) {
        ARROW_RETURN_NOT_OK(b.AppendNull());
      } else {
        ARROW_RETURN_NOT_OK(b.Append(BinaryValue(v, i)));
      }
    }
    return b.Finish();
  }

  // Nested: cast the children, keep this array's own buffers.
  auto out = std::make_shared<ArrayData>(*d);
  // The copied ArrayData keeps the validity, offset and length, so the parent's slicing and nulls
  // carry over unchanged. Only the type, the children and sometimes the list offsets are replaced.
  out->type = to;
  out->children.clear();
  if (IsListId(f) || f == TypeId::kFixedSizeList || f == TypeId::kMap) {
    // The child is cast in full, not just the part this array covers, because the kept offsets
    // index into the whole child. A bad value outside the visible slice can therefore still fail
    // the cast.
    ARROW_ASSIGN_OR_RETURN(ArrayPtr child, Cast(Array(d->children[0]), to->field(0)->type(), options));
    out->children.push_back(child->data());
    // Lists of equal offset width keep sharing the input's offsets buffer; only a change between
    // 32 and 64 bits needs a new one.
    if (f == TypeId::kList && t == TypeId::kLargeList) {
      ARROW_ASSIGN_OR_RETURN(out->buffers[1], (ConvertOffsets<int32_t, int64_t>(*d)));
    } else if (f == TypeId::kLargeList && t == TypeId::kList) {
      ARROW_ASSIGN_OR_RETURN(out->buffers[1], (ConvertOffsets<int64_t, int32_t>(*d)));
    }
    return MakeArray(std::move(out));
  }
  if (f == TypeId::kStruct) {
    // Each child is cast at its full length for the same reason: the struct's own offset still
    // applies on top of it.
    for (int i = 0; i < from.num_fields(); ++i) {
      ARROW_ASSIGN_OR_RETURN(ArrayPtr child, Cast(Array(d->children[static_cast<size_t>(i)]),
                                                  to->field(i)->type(), options));
      out->children.push_back(child->data());
    }
    return MakeArray(std::move(out));
  }
  return Fail(Unsupported(from, *to));
}

}  // namespace arrow
