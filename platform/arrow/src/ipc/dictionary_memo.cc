/*
 * Keeps the dictionaries of a stream by id and holds their total cost within a byte budget. Set
 * installs or replaces a dictionary and Append extends one; both ask Charge first and update the
 * sums only when the change can go ahead. charged_ mirrors the sum of the entries' own charges, so
 * the two must change together.
 */
#include "arrow/ipc/dictionary_memo.h"

#include <limits>
#include <string>

#include "arrow/bit_util.h"
#include "ipc/growing_dictionary.h"

namespace arrow::ipc {

namespace {

std::string Str(int64_t v) { return std::to_string(v); }

// Needs b >= 0, or the subtraction itself could overflow. A sum past the int64 maximum stays there
// instead of wrapping to a negative number.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// What holding `data` costs: its buffers' bytes, and one bit per row of
// every array whose layout has no buffer per slot (Null; Struct,
// FixedSizeList and RunEndEncoded without validity), whose rows cost nothing
// in the body however many they declare.
int64_t PieceBytes(const ArrayData& data) {
  int64_t total = 0;
  // A buffer counts with its full size however little of it the array uses, and again each time it
  // is met.
  for (const BufferPtr& buffer : data.buffers) {
    if (buffer) total = SaturatingAdd(total, buffer->size());
  }
  bool bodiless = false;
  switch (data.type->id()) {
    case TypeId::kNull: bodiless = true; break;
    case TypeId::kStruct:
    case TypeId::kFixedSizeList:
    case TypeId::kRunEndEncoded: bodiless = data.buffers.empty() || !data.buffers[0]; break;
    default: break;
  }
  // 1000 rows of a Null array, for example, cost 125 bytes. A negative length counts as 0.
  if (bodiless)
    total = SaturatingAdd(total, bit_util::BytesForBits(std::max<int64_t>(data.length, 0)));
  for (const ArrayDataPtr& child : data.children) {
    if (child) total = SaturatingAdd(total, PieceBytes(*child));
  }
  return total;
}

}  // namespace

DictionaryMemo::~DictionaryMemo() = default;

void DictionaryMemo::Clear() {
  fields_.clear();
  dictionaries_.clear();
  charged_ = 0;
}

// Gives null for an unknown id.
ArrayDataPtr DictionaryMemo::Get(int64_t id) const {
  auto it = dictionaries_.find(id);
  return it == dictionaries_.end() ? nullptr : it->second.values->Values();
}

// Checks without changing anything and returns the cost of `piece`. `released` is what a replaced
// dictionary gives back: with 900 charged, 300 released and a piece of 500, the total is 1100,
// which fails against a budget of 1000.
Result<int64_t> DictionaryMemo::Charge(int64_t id, int64_t released, const ArrayData& piece) const {
  const int64_t bytes = PieceBytes(piece);
  const int64_t total = SaturatingAdd(charged_ - released, bytes);
  if (total > max_bytes_) {
    return Fail(Error::Ipc("dictionary id " + Str(id) + " would take the stream's dictionaries to " +
                           Str(total) + " bytes, over their budget of " + Str(max_bytes_) + " bytes"));
  }
  return bytes;
}

Result<void> DictionaryMemo::Set(int64_t id, ArrayDataPtr values) {
  auto it = dictionaries_.find(id);
  const int64_t released = it == dictionaries_.end() ? 0 : it->second.charged;
  // A refusal returns here, before the old dictionary and its charge are touched.
  ARROW_ASSIGN_OR_RETURN(const int64_t bytes, Charge(id, released, *values));
  charged_ = charged_ - released + bytes;
  dictionaries_[id] = Entry{std::make_shared<internal::GrowingDictionary>(std::move(values)), bytes};
  return Ok();
}

Result<void> DictionaryMemo::Append(int64_t id, const ArrayData& delta) {
  auto it = dictionaries_.find(id);
  if (it == dictionaries_.end()) {
    return Fail(Error::Ipc("delta for dictionary id " + Str(id) + " before its first batch"));
  }
  const int64_t have = it->second.values->length();
  // Written as a subtraction because have + delta.length could itself overflow.
  if (delta.length > std::numeric_limits<int64_t>::max() - have) {
    return Fail(Error::Ipc("a delta of " + Str(delta.length) + " rows would take dictionary id " +
                           Str(id) + " of " + Str(have) + " rows past " +
                           Str(std::numeric_limits<int64_t>::max()) + " rows"));
  }
  ARROW_RETURN_NOT_OK(internal::GrowingDictionary::CheckAppendable(*delta.type));
  ARROW_ASSIGN_OR_RETURN(const int64_t bytes, Charge(id, 0, delta));
  ARROW_RETURN_NOT_OK(it->second.values->Append(delta));
  // Charged only after the append succeeded, so a failed delta does not count.
  it->second.charged = SaturatingAdd(it->second.charged, bytes);
  charged_ = SaturatingAdd(charged_, bytes);
  return Ok();
}

}  // namespace arrow::ipc
