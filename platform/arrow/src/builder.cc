/*
 * Builds columnar arrays slot by slot, and makes empty or all-null arrays without a builder. A
 * caller gets a builder for a type from a recursive factory, appends values, then finishes it,
 * which packs the buffers and child data into an ArrayData and resets the builder's counters. The
 * base class holds the slot count, null count and validity bitmap that most builders share, while
 * unions and the null type keep their own counts. Nested builders own their child builders, and
 * the caller must keep those in step with the parent. The all-null path instead measures a layout,
 * allocates one block, and repeats the same walk to fill it.
 */
#include "arrow/builder.h"

#include <cstring>
#include <limits>

#include "arrow/bit_util.h"
#include "arrow/field.h"

namespace arrow {

// --- ArrayBuilder ---

Result<void> ArrayBuilder::AppendNulls(int64_t n) {
  // Going through AppendNull for one slot at a time lets nested builders pad their children too. A
  // zero or negative n appends nothing; a failure part way leaves the earlier nulls in place.
  for (int64_t k = 0; k < n; ++k) ARROW_RETURN_NOT_OK(AppendNull());
  return Ok();
}

// FinishData does the type-specific packing and resets the builder; this step just wraps the
// result as a typed array. Parent builders call FinishData on their children directly, since they
// need the raw data and not an array.
Result<ArrayPtr> ArrayBuilder::Finish() {
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr data, FinishData());
  return MakeArray(std::move(data));
}

// Records one slot and advances length_, so builders call it last, after their value bytes are
// stored. The bitmap is written even while there are no nulls, because a later null needs the
// earlier bits to be right.
Result<void> ArrayBuilder::AppendValidity(bool valid) {
  // A new byte is needed once per eight slots: at length_ 7 one byte still suffices, while at
  // length_ 8 BytesForBits(9) is 2 and a zero byte is added. A null then needs no write, since its
  // bit is already 0.
  if (bit_util::BytesForBits(length_ + 1) > validity_.size()) {
    ARROW_RETURN_NOT_OK(validity_.AppendValue(uint8_t{0}));
  }
  if (valid) {
    bit_util::SetBit(validity_.mutable_data(), length_);
  } else {
    ++null_count_;
  }
  ++length_;
  return Ok();
}

// Resets length_ and null_count_, so callers must copy both before calling it. Without any null it
// returns an empty BufferPtr, which stands for "all slots valid", and drops the bitmap built so
// far.
Result<BufferPtr> ArrayBuilder::FinishValidity() {
  const bool any_null = null_count_ > 0;
  length_ = 0;
  null_count_ = 0;
  if (!any_null) {
    validity_ = MutableBuffer();
    return BufferPtr();
  }
  return validity_.Finish();
}

// Covers the types that are fully described by their id. Those that need more, such as a
// timestamp, a decimal or a list, give nullptr, so the type must then be supplied from elsewhere.
DataTypePtr DefaultTypeFor(TypeId id) {
  switch (id) {
    case TypeId::kNull: return null();
    case TypeId::kBoolean: return boolean();
    case TypeId::kInt8: return int8();
    case TypeId::kInt16: return int16();
    case TypeId::kInt32: return int32();
    case TypeId::kInt64: return int64();
    case TypeId::kUInt8: return uint8();
    case TypeId::kUInt16: return uint16();
    case TypeId::kUInt32: return uint32();
    case TypeId::kUInt64: return uint64();
    case TypeId::kFloat16: return float16();
    case TypeId::kFloat32: return float32();
    case TypeId::kFloat64: return float64();
    case TypeId::kDate32: return date32();
    case TypeId::kDate64: return date64();
    case TypeId::kIntervalYearMonth: return interval_year_month();
    case TypeId::kIntervalDayTime: return interval_day_time();
    case TypeId::kIntervalMonthDayNano: return interval_month_day_nano();
    case TypeId::kBinary: return binary();
    case TypeId::kLargeBinary: return large_binary();
    case TypeId::kBinaryView: return binary_view();
    case TypeId::kUtf8: return utf8();
    case TypeId::kLargeUtf8: return large_utf8();
    case TypeId::kUtf8View: return utf8_view();
    default: return nullptr;
  }
}

// --- Null, Boolean ---

NullBuilder::NullBuilder() : ArrayBuilder(null()) {}

// Every slot is null by definition, so just the counters move and no bitmap is kept.
Result<void> NullBuilder::AppendNull() {
  ++length_;
  ++null_count_;
  return Ok();
}

// The array has no buffers at all, and its null count equals its length.
Result<ArrayDataPtr> NullBuilder::FinishData() {
  const int64_t length = length_;
  length_ = 0;
  null_count_ = 0;
  return ArrayData::Make(type_, length, {}, length);
}

BooleanBuilder::BooleanBuilder() : ArrayBuilder(boolean()) {}

// Values are packed one bit per slot, in a bitmap that grows in the same way as the validity
// bitmap. The value bit must be set before AppendValidity, because that call moves length_ on to
// the next slot.
Result<void> BooleanBuilder::Append(bool value) {
  if (bit_util::BytesForBits(length_ + 1) > values_.size()) {
    ARROW_RETURN_NOT_OK(values_.AppendValue(uint8_t{0}));
  }
  // False needs no write, as the byte was added as zero.
  if (value) bit_util::SetBit(values_.mutable_data(), length_);
  return AppendValidity(true);
}

// A null still takes a value bit, left at 0, so that bit k of both bitmaps belongs to slot k. The
// value byte has to be added here, or the next Append could find the bitmap too short.
Result<void> BooleanBuilder::AppendNull() {
  if (bit_util::BytesForBits(length_ + 1) > values_.size()) {
    ARROW_RETURN_NOT_OK(values_.AppendValue(uint8_t{0}));
  }
  return AppendValidity(false);
}

Result<ArrayDataPtr> BooleanBuilder::FinishData() {
  // The counts are saved first because FinishValidity sets them to zero. The other builders that
  // use FinishValidity depend on the same order.
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr values, values_.Finish());
  return ArrayData::Make(type_, length, {std::move(validity), std::move(values)}, nulls);
}

// --- Fixed-size binary and decimals ---

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(DataTypePtr type)
    : ArrayBuilder(std::move(type)), byte_width_(std::max(type_->bit_width(), 0) / 8) {}

// Slot k is found at k * byte_width_, with no offsets stored, so a value of any other size would
// shift all later ones. The size is checked before anything is stored, and a rejected value leaves
// the builder unchanged.
Result<void> FixedSizeBinaryBuilder::Append(std::string_view value) {
  if (static_cast<int64_t>(value.size()) != byte_width_) {
    return Fail(Error::InvalidArgument("value of " + std::to_string(value.size()) +
                                       " bytes appended to " + type_->ToString()));
  }
  ARROW_RETURN_NOT_OK(values_.Append(value));
  return AppendValidity(true);
}

// Writes byte_width_ zero bytes under the null to keep later values at their computed positions.
Result<void> FixedSizeBinaryBuilder::AppendNull() {
  ARROW_RETURN_NOT_OK(values_.AppendFill(0, byte_width_));
  return AppendValidity(false);
}

// Stores the same zero bytes as a null does, but marks the slot valid.
Result<void> FixedSizeBinaryBuilder::AppendEmptyValue() {
  ARROW_RETURN_NOT_OK(values_.AppendFill(0, byte_width_));
  return AppendValidity(true);
}

Result<ArrayDataPtr> FixedSizeBinaryBuilder::FinishData() {
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr values, values_.Finish());
  return ArrayData::Make(type_, length, {std::move(validity), std::move(values)}, nulls);
}

// Widens a 64-bit integer to the decimal's width by sign extension. The filler is 0xff for
// negatives and 0 otherwise, and the integer's bytes then overwrite the front. On a little-endian
// host, -2 in 16 bytes becomes fe followed by fifteen ff bytes, which still reads as -2.
Result<void> DecimalBuilder::AppendInt(int64_t unscaled) {
  std::string bytes(static_cast<size_t>(byte_width_), unscaled < 0 ? '\xff' : '\0');
  // The copy is bounded by the string's size, so a width below eight bytes cannot be overrun.
  std::memcpy(bytes.data(), &unscaled, std::min<size_t>(sizeof unscaled, bytes.size()));
  return Append(std::string_view(bytes));
}

// --- Binary and text ---

template <TypeId kId, typename O>
Result<void> BaseBinaryBuilder<kId, O>::AppendOffset() {
  // An array of n values has n + 1 offsets, the first being 0. It is added on first use, and later
  // calls find the buffer non-empty and do nothing. Appending "ab", a null and "c" gives the
  // offsets 0, 2, 2, 3.
  if (offsets_.size() == 0) ARROW_RETURN_NOT_OK(offsets_.AppendValue(O{0}));
  return Ok();
}

template <TypeId kId, typename O>
Result<void> BaseBinaryBuilder<kId, O>::Append(std::string_view value) {
  ARROW_RETURN_NOT_OK(AppendOffset());
  // Offsets are of type O, so the total byte count must fit in it. The sum is made in unsigned
  // 64-bit arithmetic before any narrowing, and the test comes before the bytes are stored, so the
  // cast below cannot lose bits.
  if (static_cast<uint64_t>(data_.size()) + value.size() >
      static_cast<uint64_t>(std::numeric_limits<O>::max())) {
    return Fail(Error::InvalidArgument(type_->ToString() + " array would exceed its maximum offset"));
  }
  // The bytes go in first because the offset written next is the end of this value, read from the
  // new data size.
  ARROW_RETURN_NOT_OK(data_.Append(value));
  ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<O>(data_.size())));
  return AppendValidity(true);
}

// Repeats the current end offset, which gives the null slot a zero-length range and adds no data
// bytes.
template <TypeId kId, typename O>
Result<void> BaseBinaryBuilder<kId, O>::AppendNull() {
  ARROW_RETURN_NOT_OK(AppendOffset());
  ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<O>(data_.size())));
  return AppendValidity(false);
}

template <TypeId kId, typename O>
Result<void> BaseBinaryBuilder<kId, O>::AppendEmptyValue() {
  // An empty value has the same repeated offset as a null; the validity bit alone tells them
  // apart.
  return Append(std::string_view());
}

template <TypeId kId, typename O>
Result<ArrayDataPtr> BaseBinaryBuilder<kId, O>::FinishData() {
  // If nothing was appended, the leading 0 is still missing here. Adding it gives an empty array
  // its one offset; otherwise this call changes nothing.
  ARROW_RETURN_NOT_OK(AppendOffset());
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, offsets_.Finish());
  ARROW_ASSIGN_OR_RETURN(BufferPtr data, data_.Finish());
  return ArrayData::Make(type_, length, {std::move(validity), std::move(offsets), std::move(data)}, nulls);
}

// The member templates are defined in this source file, so other translation units link against
// the instantiations below. A new id and offset type pair needs its own line here.
template class BaseBinaryBuilder<TypeId::kBinary, int32_t>;
template class BaseBinaryBuilder<TypeId::kUtf8, int32_t>;
template class BaseBinaryBuilder<TypeId::kLargeBinary, int64_t>;
template class BaseBinaryBuilder<TypeId::kLargeUtf8, int64_t>;

// --- Lists ---

template <TypeId kId, typename O>
BaseListBuilder<kId, O>::BaseListBuilder(DataTypePtr type, ArrayBuilderPtr value_builder)
    : ArrayBuilder(std::move(type)), value_builder_(std::move(value_builder)) {}

// Records where a list starts: the child's length at this moment. Unlike the binary builders,
// which store ends, this stores starts, and the closing offset is added when finishing.
template <TypeId kId, typename O>
Result<void> BaseListBuilder<kId, O>::AppendOffset() {
  const int64_t start = value_builder_->length();
  // The limit is on the total number of child values, not on the number of lists, and is tested
  // before the cast to O.
  if (start > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return Fail(Error::InvalidArgument(type_->ToString() + " array would exceed its maximum offset"));
  }
  return offsets_.AppendValue(static_cast<O>(start));
}

// Opens a list slot. The caller then appends that list's elements to the value builder, and they
// belong to it until the next slot is opened. Opening a list, adding two values, appending a null,
// then opening a list with one value gives the starts 0, 2, 2 and the closing offset 3.
template <TypeId kId, typename O>
Result<void> BaseListBuilder<kId, O>::Append() {
  ARROW_RETURN_NOT_OK(AppendOffset());
  return AppendValidity(true);
}

// Nothing is added to the child. The null slot spans zero elements as long as the caller opens the
// next slot before appending more child values.
template <TypeId kId, typename O>
Result<void> BaseListBuilder<kId, O>::AppendNull() {
  ARROW_RETURN_NOT_OK(AppendOffset());
  return AppendValidity(false);
}

template <TypeId kId, typename O>
Result<ArrayDataPtr> BaseListBuilder<kId, O>::FinishData() {
  // Closes the last list with the child's final length, or writes the single 0 offset if there are
  // no lists. This must come before the child is finished, since finishing resets the child's
  // length.
  ARROW_RETURN_NOT_OK(AppendOffset());
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, offsets_.Finish());
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr values, value_builder_->FinishData());
  return ArrayData::Make(type_, length, {std::move(validity), std::move(offsets)}, nulls, 0,
                         {std::move(values)});
}

// As with the binary builders, these instantiations make the template bodies available to other
// translation units.
template class BaseListBuilder<TypeId::kList, int32_t>;
template class BaseListBuilder<TypeId::kLargeList, int64_t>;

namespace {

// A null in a child that may hold one, otherwise an empty value.
Result<void> AppendChildPlaceholder(ArrayBuilder& child, const FieldPtr& field) {
  // A missing field is treated as nullable, so the child then gets a null.
  if (field && !field->nullable()) return child.AppendEmptyValue();
  return child.AppendNull();
}

}  // namespace

FixedSizeListBuilder::FixedSizeListBuilder(DataTypePtr type, ArrayBuilderPtr value_builder)
    : ArrayBuilder(std::move(type)), value_builder_(std::move(value_builder)) {}

// Marks the slot valid and nothing more. The caller must append exactly list_size() values to the
// child for it, as there are no offsets to record a different count.
Result<void> FixedSizeListBuilder::Append() { return AppendValidity(true); }

// A null list still occupies list_size() child positions, because list k is found at k *
// list_size(). With a size of 3, a null in slot 0 adds three placeholders so that slot 1 starts at
// child index 3.
Result<void> FixedSizeListBuilder::AppendNull() {
  for (int32_t k = 0; k < type_->list_size(); ++k) {
    ARROW_RETURN_NOT_OK(AppendChildPlaceholder(*value_builder_, type_->field(0)));
  }
  return AppendValidity(false);
}

// The "empty" list of a fixed size is list_size() empty child values, since it cannot have zero
// elements unless its size is zero.
Result<void> FixedSizeListBuilder::AppendEmptyValue() {
  for (int32_t k = 0; k < type_->list_size(); ++k) {
    ARROW_RETURN_NOT_OK(value_builder_->AppendEmptyValue());
  }
  return AppendValidity(true);
}

Result<ArrayDataPtr> FixedSizeListBuilder::FinishData() {
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  // With 4 slots of size 3 the child must hold exactly 12 values. The test runs before any state
  // is reset, so after this error the builder still holds its slots and the caller can add missing
  // values and finish again.
  if (value_builder_->length() != length * type_->list_size()) {
    return Fail(Error::InvalidArgument("fixed-size list of " + std::to_string(length) +
                                       " elements of size " + std::to_string(type_->list_size()) + " has " +
                                       std::to_string(value_builder_->length()) + " child values"));
  }
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr values, value_builder_->FinishData());
  return ArrayData::Make(type_, length, {std::move(validity)}, nulls, 0, {std::move(values)});
}

// --- Struct ---

StructBuilder::StructBuilder(DataTypePtr type, std::vector<ArrayBuilderPtr> children)
    : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

// Marks the struct slot valid; the caller must also append one value to each child builder, which
// this call does not do.
Result<void> StructBuilder::Append() { return AppendValidity(true); }

// Children have a slot of their own under a null struct, because slot k of the struct reads
// position k of each child. The fields decide whether that filler is a null or an empty value.
Result<void> StructBuilder::AppendNull() {
  for (size_t k = 0; k < children_.size(); ++k) {
    ARROW_RETURN_NOT_OK(AppendChildPlaceholder(*children_[k], type_->field(static_cast<int>(k))));
  }
  return AppendValidity(false);
}

// Unlike Append, this fills the children as well, so the caller adds nothing.
Result<void> StructBuilder::AppendEmptyValue() {
  for (auto& child : children_) ARROW_RETURN_NOT_OK(child->AppendEmptyValue());
  return AppendValidity(true);
}

Result<ArrayDataPtr> StructBuilder::FinishData() {
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  // All lengths are compared before anything is finished. Starting to reset children and then
  // failing on a later one would leave the builder out of step.
  for (size_t k = 0; k < children_.size(); ++k) {
    if (children_[k]->length() != length) {
      return Fail(Error::InvalidArgument("struct child '" + type_->field(static_cast<int>(k))->name() +
                                         "' has " + std::to_string(children_[k]->length()) +
                                         " values but the struct has " + std::to_string(length)));
    }
  }
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  std::vector<ArrayDataPtr> children;
  for (auto& child : children_) {
    ARROW_ASSIGN_OR_RETURN(ArrayDataPtr c, child->FinishData());
    children.push_back(std::move(c));
  }
  return ArrayData::Make(type_, length, {std::move(validity)}, nulls, 0, std::move(children));
}

// --- Map ---

MapBuilder::MapBuilder(DataTypePtr type, ArrayBuilderPtr key_builder, ArrayBuilderPtr item_builder)
    : ArrayBuilder(std::move(type)),
      key_builder_(std::move(key_builder)),
      item_builder_(std::move(item_builder)) {}

// Records the start of one map as the number of keys so far. The caller then adds its pairs,
// putting one key and one item into the two child builders for each.
Result<void> MapBuilder::Append() {
  const int64_t start = key_builder_->length();
  if (start > std::numeric_limits<int32_t>::max()) {
    return Fail(Error::InvalidArgument("map array would exceed its maximum offset"));
  }
  ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<int32_t>(start)));
  return AppendValidity(true);
}

// Stores a start as Append does but adds no pairs, so the null map is empty if the caller opens
// another slot before adding keys.
Result<void> MapBuilder::AppendNull() {
  const int64_t start = key_builder_->length();
  if (start > std::numeric_limits<int32_t>::max()) {
    return Fail(Error::InvalidArgument("map array would exceed its maximum offset"));
  }
  ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<int32_t>(start)));
  return AppendValidity(false);
}

// Keys and items are filled separately, so this is where they are checked against each other. All
// tests come before the closing offset is written: a failed test must not leave an extra offset
// behind.
Result<ArrayDataPtr> MapBuilder::FinishData() {
  const int64_t pairs = key_builder_->length();
  if (pairs != item_builder_->length()) {
    return Fail(Error::InvalidArgument("map has " + std::to_string(pairs) + " keys but " +
                                       std::to_string(item_builder_->length()) + " items"));
  }
  // The entries hold keys that the map type requires to be present. The key builder's count is
  // read here because finishing that builder would clear it.
  if (key_builder_->null_count() > 0) {
    return Fail(Error::InvalidArgument("map keys must not be null"));
  }
  if (pairs > std::numeric_limits<int32_t>::max()) {
    return Fail(Error::InvalidArgument("map array would exceed its maximum offset"));
  }
  ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<int32_t>(pairs)));
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, offsets_.Finish());
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr keys, key_builder_->FinishData());
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr items, item_builder_->FinishData());
  // The pairs become a struct child with `pairs` slots, an absent validity buffer and no nulls.
  // The map's offsets index into this struct, so a null map is marked on the map itself and not on
  // its entries.
  ArrayDataPtr entries = ArrayData::Make(type_->field(0)->type(), pairs, {BufferPtr()}, 0, 0,
                                         {std::move(keys), std::move(items)});
  return ArrayData::Make(type_, length, {std::move(validity), std::move(offsets)}, nulls, 0,
                         {std::move(entries)});
}

// --- Unions ---

UnionBuilder::UnionBuilder(DataTypePtr type, std::vector<ArrayBuilderPtr> children)
    : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

// Type codes need not be positions: with type_ids {5, 7}, code 7 selects child 1. An unknown code
// gives nullptr. The returned pointer stays owned by the union builder.
ArrayBuilder* UnionBuilder::child_for(int8_t type_code) const {
  const auto& ids = type_->type_ids();
  for (size_t k = 0; k < ids.size() && k < children_.size(); ++k) {
    if (ids[k] == type_code) return children_[k].get();
  }
  return nullptr;
}

// Opens a slot for one member, after which the caller appends exactly one value to that member's
// builder. AppendNull and AppendEmptyValue below follow this same order for the first member.
Result<void> UnionBuilder::Append(int8_t type_code) {
  const auto& ids = type_->type_ids();
  // ids.size() serves as "not found", since no real position can equal it.
  size_t index = ids.size();
  for (size_t k = 0; k < ids.size() && k < children_.size(); ++k) {
    if (ids[k] == type_code) {
      index = k;
      break;
    }
  }
  if (index == ids.size()) {
    return Fail(Error::InvalidArgument("type code " + std::to_string(type_code) +
                                       " is not a member of " + type_->ToString()));
  }
  ARROW_RETURN_NOT_OK(type_codes_.AppendValue(type_code));
  if (dense()) {
    // The dense offset is where the coming value will land, so it is read before the caller
    // appends that value. With type_ids {5, 7}, appending codes 5, 7, 5 and a value after each
    // gives the offsets 0, 0, 1.
    const int64_t offset = children_[index]->length();
    if (offset > std::numeric_limits<int32_t>::max()) {
      return Fail(Error::InvalidArgument("dense union child would exceed its maximum offset"));
    }
    ARROW_RETURN_NOT_OK(offsets_.AppendValue(static_cast<int32_t>(offset)));
  } else {
    // In a sparse union all children are as long as the union, so the members not chosen get an
    // empty value. The chosen one is left for the caller; filling it here too would make it one
    // slot too long.
    for (size_t k = 0; k < children_.size(); ++k) {
      if (k != index) ARROW_RETURN_NOT_OK(children_[k]->AppendEmptyValue());
    }
  }
  // The length is raised directly because a union has no validity bitmap, so AppendValidity is not
  // used.
  ++length_;
  return Ok();
}

// A union slot cannot be null by itself, so the null is put in the first member's child and
// null_count_ stays as it was. Without members there is no child to hold it, hence the error.
Result<void> UnionBuilder::AppendNull() {
  if (type_->type_ids().empty() || children_.empty()) {
    return Fail(Error::InvalidArgument("a union without members cannot hold a value"));
  }
  ARROW_RETURN_NOT_OK(Append(type_->type_ids()[0]));
  return children_[0]->AppendNull();
}

Result<void> UnionBuilder::AppendEmptyValue() {
  if (type_->type_ids().empty() || children_.empty()) {
    return Fail(Error::InvalidArgument("a union without members cannot hold a value"));
  }
  ARROW_RETURN_NOT_OK(Append(type_->type_ids()[0]));
  return children_[0]->AppendEmptyValue();
}

Result<ArrayDataPtr> UnionBuilder::FinishData() {
  const int64_t length = length_;
  // A mismatch here usually means that the caller opened a slot and did not append its value, or
  // appended twice. A dense union's children may have different lengths, so they are not compared.
  if (!dense()) {
    for (size_t k = 0; k < children_.size(); ++k) {
      if (children_[k]->length() != length) {
        return Fail(Error::InvalidArgument("sparse union child '" +
                                           type_->field(static_cast<int>(k))->name() + "' has " +
                                           std::to_string(children_[k]->length()) +
                                           " values but the union has " + std::to_string(length)));
      }
    }
  }
  // Other builders get this reset from FinishValidity, which is not called for unions.
  length_ = 0;
  null_count_ = 0;
  std::vector<BufferPtr> buffers;
  ARROW_ASSIGN_OR_RETURN(BufferPtr codes, type_codes_.Finish());
  buffers.push_back(std::move(codes));
  if (dense()) {
    ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, offsets_.Finish());
    buffers.push_back(std::move(offsets));
  }
  std::vector<ArrayDataPtr> children;
  for (auto& child : children_) {
    ARROW_ASSIGN_OR_RETURN(ArrayDataPtr c, child->FinishData());
    children.push_back(std::move(c));
  }
  // The buffers start with the type codes, with no validity entry before them, and the union's own
  // null count is 0 because nulls are held in the children.
  return ArrayData::Make(type_, length, std::move(buffers), 0, 0, std::move(children));
}

// --- Dictionary ---

DictionaryBuilder::DictionaryBuilder(DataTypePtr dictionary_type)
    : ArrayBuilder(std::move(dictionary_type)) {}

// Stores the index in the width of the type's index type. The casts do no range check; Append
// compares a new index with MaxIndex before calling here, and AppendNull passes 0.
Result<void> DictionaryBuilder::AppendIndex(int64_t index) {
  switch (type_->index_type()->id()) {
    case TypeId::kInt8: return indices_.AppendValue(static_cast<int8_t>(index));
    case TypeId::kInt16: return indices_.AppendValue(static_cast<int16_t>(index));
    case TypeId::kInt32: return indices_.AppendValue(static_cast<int32_t>(index));
    case TypeId::kInt64: return indices_.AppendValue(static_cast<int64_t>(index));
    case TypeId::kUInt8: return indices_.AppendValue(static_cast<uint8_t>(index));
    case TypeId::kUInt16: return indices_.AppendValue(static_cast<uint16_t>(index));
    case TypeId::kUInt32: return indices_.AppendValue(static_cast<uint32_t>(index));
    case TypeId::kUInt64: return indices_.AppendValue(static_cast<uint64_t>(index));
    default:
      return Fail(Error::InvalidArgument("dictionary index type must be an integer, got " +
                                         type_->index_type()->ToString()));
  }
}

namespace {

// The largest index that fits the index type. For int8 it is 127, which allows 128 distinct
// values, numbered from 0. Both 64-bit types use the int64 limit, because indices are counted in
// int64_t.
int64_t MaxIndex(TypeId id) {
  switch (id) {
    case TypeId::kInt8: return std::numeric_limits<int8_t>::max();
    case TypeId::kInt16: return std::numeric_limits<int16_t>::max();
    case TypeId::kInt32: return std::numeric_limits<int32_t>::max();
    case TypeId::kUInt8: return std::numeric_limits<uint8_t>::max();
    case TypeId::kUInt16: return std::numeric_limits<uint16_t>::max();
    case TypeId::kUInt32: return std::numeric_limits<uint32_t>::max();
    default: return std::numeric_limits<int64_t>::max();
  }
}

// Turns the collected distinct values into a dictionary through an ordinary builder B, in order,
// so that position k in the result is the value with index k. The source strings are left as they
// were.
template <typename B>
Result<ArrayDataPtr> BuildValues(const std::vector<std::string>& values) {
  B builder;
  for (const std::string& v : values) ARROW_RETURN_NOT_OK(builder.Append(std::string_view(v)));
  return builder.FinishData();
}

}  // namespace

// Each distinct value is stored once and numbered by first appearance: "a", "b", "a" gives the
// values {"a", "b"} and the indices 0, 1, 0. memo_ maps a value to its number, and values_ keeps
// the order.
Result<void> DictionaryBuilder::Append(std::string_view value) {
  auto it = memo_.find(value);
  int64_t index;
  if (it != memo_.end()) {
    index = it->second;
  } else {
    index = static_cast<int64_t>(values_.size());
    // Tested before the value is remembered, so an overflow leaves memo_ and values_ unchanged.
    // Repeats of known values do not reach this test and still work when the dictionary is full.
    if (index > MaxIndex(type_->index_type()->id())) {
      return Fail(Error(ErrorKind::kDictionaryKeyOverflow, ""));
    }
    // The two containers must grow together: the index in memo_ is the value's position in
    // values_.
    values_.emplace_back(value);
    memo_.emplace(std::string(value), index);
  }
  ARROW_RETURN_NOT_OK(AppendIndex(index));
  return AppendValidity(true);
}

// The 0 is a filler that keeps indices aligned with slots. It refers to no real value and may be
// stored while the dictionary is still empty; readers must look at validity first.
Result<void> DictionaryBuilder::AppendNull() {
  ARROW_RETURN_NOT_OK(AppendIndex(0));
  return AppendValidity(false);
}

Result<ArrayDataPtr> DictionaryBuilder::FinishData() {
  // The dictionary is built before anything is reset, so an unsupported value type or a failed
  // build leaves the indices, counts and values untouched.
  ArrayDataPtr dictionary;
  switch (type_->value_type()->id()) {
    case TypeId::kUtf8: {
      ARROW_ASSIGN_OR_RETURN(dictionary, BuildValues<StringBuilder>(values_));
      break;
    }
    case TypeId::kLargeUtf8: {
      ARROW_ASSIGN_OR_RETURN(dictionary, BuildValues<LargeStringBuilder>(values_));
      break;
    }
    case TypeId::kBinary: {
      ARROW_ASSIGN_OR_RETURN(dictionary, BuildValues<BinaryBuilder>(values_));
      break;
    }
    case TypeId::kLargeBinary: {
      ARROW_ASSIGN_OR_RETURN(dictionary, BuildValues<LargeBinaryBuilder>(values_));
      break;
    }
    default:
      return Fail(Error::NotYetImplemented("dictionary builder for values of type " +
                                           type_->value_type()->ToString()));
  }
  const int64_t length = length_;
  const int64_t nulls = null_count_;
  ARROW_ASSIGN_OR_RETURN(BufferPtr validity, FinishValidity());
  ARROW_ASSIGN_OR_RETURN(BufferPtr indices, indices_.Finish());
  // The next batch starts a new dictionary numbered from 0, so indices from different finishes are
  // not comparable without their own dictionaries.
  memo_.clear();
  values_.clear();
  return ArrayData::Make(type_, length, {std::move(validity), std::move(indices)}, nulls, 0, {},
                         std::move(dictionary));
}

// --- Factories ---

Result<ArrayBuilderPtr> MakeBuilder(const DataTypePtr& type) {
  // Nested types call this function again for their children, so an unsupported type at any depth
  // makes the whole call fail with that type's error.
  if (!type) return Fail(Error::InvalidArgument("no type for builder"));
  switch (type->id()) {
    case TypeId::kNull: return std::make_unique<NullBuilder>();
    case TypeId::kBoolean: return std::make_unique<BooleanBuilder>();
    case TypeId::kInt8: return std::make_unique<Int8Builder>(type);
    case TypeId::kInt16: return std::make_unique<Int16Builder>(type);
    case TypeId::kInt32: return std::make_unique<Int32Builder>(type);
    case TypeId::kInt64: return std::make_unique<Int64Builder>(type);
    case TypeId::kUInt8: return std::make_unique<UInt8Builder>(type);
    case TypeId::kUInt16: return std::make_unique<UInt16Builder>(type);
    case TypeId::kUInt32: return std::make_unique<UInt32Builder>(type);
    case TypeId::kUInt64: return std::make_unique<UInt64Builder>(type);
    case TypeId::kFloat16: return std::make_unique<Float16Builder>(type);
    case TypeId::kFloat32: return std::make_unique<Float32Builder>(type);
    case TypeId::kFloat64: return std::make_unique<Float64Builder>(type);
    case TypeId::kDecimal32: return std::make_unique<Decimal32Builder>(type);
    case TypeId::kDecimal64: return std::make_unique<Decimal64Builder>(type);
    // Both widths share one builder class, which takes its byte width from the type it is given.
    case TypeId::kDecimal128:
    case TypeId::kDecimal256: return std::make_unique<DecimalBuilder>(type);
    case TypeId::kDate32: return std::make_unique<Date32Builder>(type);
    case TypeId::kDate64: return std::make_unique<Date64Builder>(type);
    case TypeId::kTime32: return std::make_unique<Time32Builder>(type);
    case TypeId::kTime64: return std::make_unique<Time64Builder>(type);
    case TypeId::kTimestamp: return std::make_unique<TimestampBuilder>(type);
    case TypeId::kDuration: return std::make_unique<DurationBuilder>(type);
    case TypeId::kIntervalYearMonth: return std::make_unique<MonthIntervalBuilder>(type);
    case TypeId::kIntervalDayTime: return std::make_unique<DayTimeIntervalBuilder>(type);
    case TypeId::kIntervalMonthDayNano: return std::make_unique<MonthDayNanoIntervalBuilder>(type);
    case TypeId::kFixedSizeBinary: return std::make_unique<FixedSizeBinaryBuilder>(type);
    case TypeId::kBinary: return std::make_unique<BinaryBuilder>();
    case TypeId::kUtf8: return std::make_unique<StringBuilder>();
    case TypeId::kLargeBinary: return std::make_unique<LargeBinaryBuilder>();
    case TypeId::kLargeUtf8: return std::make_unique<LargeStringBuilder>();
    case TypeId::kList: {
      // The child builder is made first and moved into the list builder, which owns it from then
      // on.
      ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr values, MakeBuilder(type->field(0)->type()));
      return std::make_unique<ListBuilder>(type, std::move(values));
    }
    case TypeId::kLargeList: {
      ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr values, MakeBuilder(type->field(0)->type()));
      return std::make_unique<LargeListBuilder>(type, std::move(values));
    }
    case TypeId::kFixedSizeList: {
      ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr values, MakeBuilder(type->field(0)->type()));
      return std::make_unique<FixedSizeListBuilder>(type, std::move(values));
    }
    case TypeId::kStruct: {
      std::vector<ArrayBuilderPtr> children;
      // Children are made in field order, which the struct builder relies on when it pairs child k
      // with field k.
      for (const FieldPtr& f : type->fields()) {
        ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr child, MakeBuilder(f->type()));
        children.push_back(std::move(child));
      }
      return std::make_unique<StructBuilder>(type, std::move(children));
    }
    case TypeId::kSparseUnion:
    case TypeId::kDenseUnion: {
      std::vector<ArrayBuilderPtr> children;
      for (const FieldPtr& f : type->fields()) {
        ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr child, MakeBuilder(f->type()));
        children.push_back(std::move(child));
      }
      return std::make_unique<UnionBuilder>(type, std::move(children));
    }
    case TypeId::kMap: {
      // A map's single child must be a struct of two fields. The builder for that struct is
      // skipped: keys and items get separate builders, and the struct is put together when the map
      // is finished.
      const DataTypePtr& entries = type->field(0)->type();
      if (entries->id() != TypeId::kStruct || entries->num_fields() != 2) {
        return Fail(Error::NotYetImplemented("builder for map type " + type->ToString()));
      }
      ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr keys, MakeBuilder(entries->field(0)->type()));
      ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr items, MakeBuilder(entries->field(1)->type()));
      return std::make_unique<MapBuilder>(type, std::move(keys), std::move(items));
    }
    case TypeId::kDictionary: {
      // The combinations are refused here, before any value is appended, to match what
      // DictionaryBuilder can index and turn into a dictionary.
      const TypeId v = type->value_type()->id();
      if (!type->index_type()->is_integer() || (v != TypeId::kUtf8 && v != TypeId::kLargeUtf8 &&
                                                v != TypeId::kBinary && v != TypeId::kLargeBinary)) {
        return Fail(Error::NotYetImplemented("builder for dictionary type " + type->ToString()));
      }
      return std::make_unique<DictionaryBuilder>(type);
    }
    default: return Fail(Error::NotYetImplemented("builder for type " + type->ToString()));
  }
}

// Makes zero-length data with the buffer and child layout that the type calls for, calling itself
// for children and dictionaries. It also covers types that MakeBuilder refuses, such as views,
// list views and run-end encoded.
Result<ArrayPtr> MakeEmptyArray(const DataTypePtr& type) {
  if (!type) return Fail(Error::InvalidArgument("no type for empty array"));
  const TypeId id = type->id();
  std::vector<BufferPtr> buffers;
  std::vector<ArrayDataPtr> children;
  ArrayDataPtr dictionary;
  auto empty = [] { return MutableBuffer().Finish(); };
  // Even with no slots, an offsets buffer has n + 1 = 1 entry, so it holds one zero of 4 or 8
  // bytes and not zero bytes.
  auto zero_offset = [](int width) -> Result<BufferPtr> {
    MutableBuffer b;
    ARROW_RETURN_NOT_OK(b.AppendFill(0, width));
    return b.Finish();
  };
  // Adds to `children` in call order, so the loops below must follow field order.
  auto empty_child = [&](const DataTypePtr& t) -> Result<void> {
    ARROW_ASSIGN_OR_RETURN(ArrayPtr c, MakeEmptyArray(t));
    children.push_back(c->data());
    return Ok();
  };
  switch (id) {
    case TypeId::kNull: break;
    // Has no buffers of its own; its contents are entirely in its children.
    case TypeId::kRunEndEncoded:
      for (const FieldPtr& f : type->fields()) ARROW_RETURN_NOT_OK(empty_child(f->type()));
      break;
    case TypeId::kBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeBinary:
    case TypeId::kLargeUtf8: {
      const bool large = id == TypeId::kLargeBinary || id == TypeId::kLargeUtf8;
      ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, zero_offset(large ? 8 : 4));
      ARROW_ASSIGN_OR_RETURN(BufferPtr data, empty());
      // The leading nullptr is the validity position. It is kept so that the offsets and data stay
      // at the positions where readers expect them.
      buffers = {nullptr, std::move(offsets), std::move(data)};
      break;
    }
    case TypeId::kBinaryView:
    case TypeId::kUtf8View: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr views, empty());
      buffers = {nullptr, std::move(views)};
      break;
    }
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, zero_offset(id == TypeId::kLargeList ? 8 : 4));
      buffers = {nullptr, std::move(offsets)};
      ARROW_RETURN_NOT_OK(empty_child(type->field(0)->type()));
      break;
    }
    // List views store an offset and a size per slot, with no closing entry, so both buffers are
    // truly empty at length 0.
    case TypeId::kListView:
    case TypeId::kLargeListView: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, empty());
      ARROW_ASSIGN_OR_RETURN(BufferPtr sizes, empty());
      buffers = {nullptr, std::move(offsets), std::move(sizes)};
      ARROW_RETURN_NOT_OK(empty_child(type->field(0)->type()));
      break;
    }
    case TypeId::kFixedSizeList:
    case TypeId::kStruct:
      buffers = {nullptr};
      for (const FieldPtr& f : type->fields()) ARROW_RETURN_NOT_OK(empty_child(f->type()));
      break;
    case TypeId::kSparseUnion:
    case TypeId::kDenseUnion: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr codes, empty());
      // Unions have no validity position, so the type codes come first, followed by the offsets
      // when dense.
      buffers = {std::move(codes)};
      if (id == TypeId::kDenseUnion) {
        ARROW_ASSIGN_OR_RETURN(BufferPtr offsets, empty());
        buffers.push_back(std::move(offsets));
      }
      for (const FieldPtr& f : type->fields()) ARROW_RETURN_NOT_OK(empty_child(f->type()));
      break;
    }
    case TypeId::kDictionary: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr values, empty());
      buffers = {nullptr, std::move(values)};
      // An empty dictionary array still carries a dictionary, itself empty and of the value type.
      ARROW_ASSIGN_OR_RETURN(ArrayPtr dict, MakeEmptyArray(type->value_type()));
      dictionary = dict->data();
      break;
    }
    default: {
      ARROW_ASSIGN_OR_RETURN(BufferPtr values, empty());
      buffers = {nullptr, std::move(values)};
      break;
    }
  }
  return MakeArray(ArrayData::Make(type, 0, std::move(buffers), 0, 0, std::move(children),
                                   std::move(dictionary)));
}

namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// Byte counts stay at kUnbounded once they would overflow, so a huge request is seen as too large
// and does not wrap round to a small number. The test subtracts first, as a + b could itself
// overflow; it relies on non-negative arguments.
int64_t AddBytes(int64_t a, int64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
// The division tests for overflow without multiplying, and the zero check guards that division.
int64_t MultiplyBytes(int64_t count, int64_t width) {
  return width != 0 && count > kUnbounded / width ? kUnbounded : count * width;
}
// Rounds up with a mask, which works because the alignment is a power of two. With 64, a request
// for 65 bytes becomes 128 and one for 64 stays 64.
int64_t Rounded(int64_t bytes) {
  return bytes > kUnbounded - (kBufferAlignment - 1)
             ? kUnbounded
             : (bytes + kBufferAlignment - 1) & ~(kBufferAlignment - 1);
}

// The slots a builder appends for an absent value: nulls, or in a child that
// may not hold nulls (and below it) empty values. Walked twice over one
// layout: first to measure the zeroed bytes every buffer needs, then to carve
// the buffers out of one allocation of that size. Unions are the builders'
// own work, so only their size is estimated when measuring.
class PlaceholderLayout {
 public:
  // Measures.
  PlaceholderLayout() = default;
  // Carves out of `block`, zeroed and as large as the measure said.
  explicit PlaceholderLayout(std::shared_ptr<Buffer> block) : block_(std::move(block)) {}

  // The total so far, meaningful as an allocation size after a measuring pass.
  int64_t bytes() const { return used_; }

  // Both passes run this same code, so each Take must ask for the same size in each pass; a size
  // that depended on block_ would break the fit. When measuring, the returned data has null
  // buffers and is good for nothing but its error status.
  Result<ArrayDataPtr> Slots(const DataTypePtr& type, int64_t length, bool nulls) {
    const TypeId id = type->id();
    if (id == TypeId::kNull) return ArrayData::Make(type, length, {}, length);
    if (id == TypeId::kSparseUnion || id == TypeId::kDenseUnion) return Union(type, length, nulls);
    const int64_t null_count = nulls ? length : 0;
    // Validity is taken when there are nulls to mark. The zeroed bytes already say "null" for each
    // slot, so nothing has to be written.
    BufferPtr validity = nulls && length > 0 ? Take(bit_util::BytesForBits(length)) : nullptr;
    switch (id) {
      case TypeId::kBoolean:
        return ArrayData::Make(type, length, {validity, Take(bit_util::BytesForBits(length))}, null_count);
      case TypeId::kBinary:
      case TypeId::kUtf8:
      case TypeId::kLargeBinary:
      case TypeId::kLargeUtf8: {
        const int64_t width = id == TypeId::kLargeBinary || id == TypeId::kLargeUtf8 ? 8 : 4;
        // Zeroed offsets make every slot the range from 0 to 0. For 100 utf8 slots this is 101 * 4
        // = 404 bytes, which takes 448 after rounding.
        BufferPtr offsets = Take(MultiplyBytes(AddBytes(length, 1), width));
        return ArrayData::Make(type, length, {validity, std::move(offsets), Take(0)}, null_count);
      }
      case TypeId::kList:
      case TypeId::kLargeList:
      case TypeId::kMap: {
        BufferPtr offsets = Take(MultiplyBytes(AddBytes(length, 1), id == TypeId::kLargeList ? 8 : 4));
        // All list ranges are empty, so a zero-length child is enough however many slots there
        // are. It is borrowed from an empty array of the same type and is not counted in used_.
        ARROW_ASSIGN_OR_RETURN(ArrayPtr empty, MakeEmptyArray(type));
        return ArrayData::Make(type, length, {validity, std::move(offsets)}, null_count, 0,
                               empty->data()->children);
      }
      case TypeId::kDictionary: {
        ARROW_RETURN_NOT_OK(MakeBuilder(type));  // the dictionaries a builder can make
        BufferPtr indices = Take(MultiplyBytes(length, type->index_type()->bit_width() / 8));
        ARROW_ASSIGN_OR_RETURN(ArrayPtr empty, MakeEmptyArray(type));
        return ArrayData::Make(type, length, {validity, std::move(indices)}, null_count, 0, {},
                               empty->data()->dictionary);
      }
      case TypeId::kStruct: {
        std::vector<ArrayDataPtr> children;
        for (const FieldPtr& f : type->fields()) {
          // Children of a struct have as many slots as the struct. Once the flag turns false at a
          // non-nullable field it stays false for everything under it.
          ARROW_ASSIGN_OR_RETURN(ArrayDataPtr child, Slots(f->type(), length, nulls && f->nullable()));
          children.push_back(std::move(child));
        }
        return ArrayData::Make(type, length, {validity}, null_count, 0, std::move(children));
      }
      case TypeId::kFixedSizeList: {
        const FieldPtr& f = type->field(0);
        ARROW_ASSIGN_OR_RETURN(
            ArrayDataPtr child,
            Slots(f->type(), MultiplyBytes(length, type->list_size()), nulls && f->nullable()));
        return ArrayData::Make(type, length, {validity}, null_count, 0, {std::move(child)});
      }
      // What remains has one values buffer of a fixed width. Other types are refused, preferably
      // with the error that MakeBuilder gives for them.
      default: {
        if (id != TypeId::kFixedSizeBinary && !type->is_fixed_width()) {
          ARROW_RETURN_NOT_OK(MakeBuilder(type));  // its error
          return Fail(Error::NotYetImplemented("all-null array of type " + type->ToString()));
        }
        BufferPtr values = Take(MultiplyBytes(length, std::max(type->bit_width(), 0) / 8));
        return ArrayData::Make(type, length, {validity, std::move(values)}, null_count);
      }
    }
  }

 private:
  // A zeroed buffer of `bytes` bytes (its room rounded up to 64); none when
  // measuring.
  BufferPtr Take(int64_t bytes) {
    const int64_t room = Rounded(bytes);
    // Measuring adds up the rounded sizes and returns no buffer, so callers must not touch the
    // result.
    if (!block_) {
      used_ = AddBytes(used_, room);
      return nullptr;
    }
    // Buffers are laid end to end, with used_ as the offset of the next one. Advancing by the
    // rounded room keeps each start a multiple of the alignment from the block's beginning, while
    // the buffer itself reports the exact `bytes`.
    uint8_t* at = block_->mutable_data() + used_;
    used_ += room;
    return Buffer::Wrap(block_, at, bytes, block_->data(), block_->allocation_capacity());
  }

  Result<ArrayDataPtr> Union(const DataTypePtr& type, int64_t length, bool nulls) {
    // When carving, a union is made by a real builder with its own memory, so its estimated share
    // of the block stays unused. The estimate still counts towards the size limit, and it is made
    // before the loop below runs `length` times.
    if (!block_) {
      // Type codes, dense offsets, and the first child's slots; a sparse
      // union's other children hold an empty value per slot.
      Take(MultiplyBytes(length, type->id() == TypeId::kDenseUnion ? 5 : 1));
      for (int k = 0; k < type->num_fields(); ++k) {
        // A dense builder puts all the placeholders in its first member, so the other children
        // stay empty and cost no slots.
        if (k > 0 && type->id() == TypeId::kDenseUnion) break;
        ARROW_RETURN_NOT_OK(Slots(type->field(k)->type(), length, k == 0 && nulls));
      }
      return ArrayData::Make(type, length, {});
    }
    ARROW_ASSIGN_OR_RETURN(ArrayBuilderPtr builder, MakeBuilder(type));
    for (int64_t k = 0; k < length; ++k) {
      ARROW_RETURN_NOT_OK(nulls ? builder->AppendNull() : builder->AppendEmptyValue());
    }
    return builder->FinishData();
  }

  // Null while measuring; Take and Union test it to tell the passes apart.
  std::shared_ptr<Buffer> block_;
  // Bytes measured so far in the first pass, and the offset of the next free byte in the second.
  int64_t used_ = 0;
};

}  // namespace

// For 100 int32 slots the measure is 13 validity bytes and 400 value bytes, rounded to 64 + 448 =
// 512, all taken from one allocation. The limit is checked before allocating, so an oversized
// length costs no memory for the block.
Result<ArrayPtr> MakeArrayOfNull(const DataTypePtr& type, int64_t length, int64_t max_bytes) {
  if (!type) return Fail(Error::InvalidArgument("no type for an all-null array"));
  if (length < 0) return Fail(Error::InvalidArgument("negative length for an all-null array"));
  PlaceholderLayout measure;
  ARROW_RETURN_NOT_OK(measure.Slots(type, length, true));
  // The stricter of the caller's limit and the allocator's own applies; a total exactly at the
  // limit is accepted.
  if (measure.bytes() > std::min(max_bytes, kMaxAllocationSize)) {
    return Fail(Error::Memory("an all-null " + type->ToString() + " array of " +
                              std::to_string(length) + " slots needs more than " +
                              std::to_string(std::min(max_bytes, kMaxAllocationSize)) + " bytes"));
  }
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<Buffer> block, Buffer::Allocate(measure.bytes()));
  // A fresh layout is needed because used_ must start again from 0.
  PlaceholderLayout layout(std::move(block));
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr data, layout.Slots(type, length, true));
  return MakeArray(std::move(data));
}

}  // namespace arrow
