/*
 * Builds, slices and measures ArrayData, the tree of buffers, children and dictionary behind an
 * array. A slice changes only offset, length and null count at the top node; buffers and children
 * stay shared and uncut, so readers must add the offset themselves. Two size measures walk the
 * same tree: one counts each distinct allocation once, the other sums the sizes of all buffer
 * references.
 */
#include "arrow/array_data.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "arrow/bit_util.h"

namespace arrow {

namespace {

bool HasValidityBitmap(TypeId id) {
  return id != TypeId::kNull && id != TypeId::kSparseUnion && id != TypeId::kDenseUnion &&
         id != TypeId::kRunEndEncoded;
}

}  // namespace

// Stores the arguments as given; null_count is not checked against the bitmap, and IsValid trusts
// a zero.
ArrayDataPtr ArrayData::Make(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                             int64_t null_count, int64_t offset, std::vector<ArrayDataPtr> children,
                             ArrayDataPtr dictionary) {
  auto d = std::make_shared<ArrayData>();
  d->type = std::move(type);
  d->length = length;
  d->offset = offset;
  d->null_count = null_count;
  d->buffers = std::move(buffers);
  d->children = std::move(children);
  d->dictionary = std::move(dictionary);
  return d;
}

// Null means that no bitmap applies, so rows count as valid except in a Null array. The pointer is
// the start of the bitmap; callers add offset.
const uint8_t* ArrayData::validity() const {
  // The type test matters for unions, whose first buffer holds type ids rather than validity bits.
  if (!type || !HasValidityBitmap(type->id()) || buffers.empty() || !buffers[0]) return nullptr;
  return buffers[0]->data();
}

bool ArrayData::IsValid(int64_t i) const {
  if (type->id() == TypeId::kNull) return false;
  if (null_count == 0) return true;
  const uint8_t* bits = validity();
  return bits == nullptr || bit_util::GetBit(bits, offset + i);
}

ArrayDataPtr ArrayData::Slice(int64_t slice_offset, int64_t slice_length) const {
  // Start and length are clamped separately. On 10 rows, (8, 5) gives the last 2, while (-2, 5)
  // gives rows 0 to 4, not 0 to 2.
  slice_offset = std::clamp<int64_t>(slice_offset, 0, length);
  slice_length = std::clamp<int64_t>(slice_length, 0, length - slice_offset);
  auto d = std::make_shared<ArrayData>(*this);
  d->offset = offset + slice_offset;
  d->length = slice_length;
  // A full or null-free slice gets its count for free; any other slice counts bits over its range,
  // at a cost linear in its length.
  if (slice_offset == 0 && slice_length == length) {
    d->null_count = null_count;
  } else if (null_count == 0) {
    d->null_count = 0;
  } else {
    d->null_count = ComputeNullCount(*type, validity(), d->offset, slice_length);
  }
  return d;
}

// Returns the same object when the range covers everything, which avoids a new ArrayData.
ArrayDataPtr SliceOrSelf(const ArrayDataPtr& data, int64_t offset, int64_t length) {
  if (offset <= 0 && length >= data->length) return data;
  return data->Slice(offset, length);
}

int64_t ComputeNullCount(const DataType& type, const uint8_t* validity, int64_t offset, int64_t length) {
  if (type.id() == TypeId::kNull) return length;
  if (!HasValidityBitmap(type.id()) || validity == nullptr) return 0;
  return length - bit_util::CountSetBits(validity, offset, length);
}

int LayoutBufferCount(TypeId id) {
  switch (id) {
    case TypeId::kNull:
    case TypeId::kRunEndEncoded: return 0;
    case TypeId::kFixedSizeList:
    case TypeId::kStruct:
    case TypeId::kSparseUnion: return 1;
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap:
    case TypeId::kDenseUnion:
    case TypeId::kBinaryView:
    // For view types this is the minimum: their data buffers come on top of these two.
    case TypeId::kUtf8View: return 2;
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kListView:
    case TypeId::kLargeListView: return 3;
    default: return 2;  // fixed width (dictionary: its indices)
  }
}

namespace {

// The allocations already counted: a short list searched in place, since an
// array rarely references more than a few; a hash set past that, so that a
// wide or deep array is still counted in linear time.
class SeenAllocations {
 public:
  // True the first time `start` is offered.
  bool Insert(const uint8_t* start) {
    // Once the set is in use it holds every pointer, so the inline array is no longer consulted.
    if (!spilled_.empty()) return spilled_.insert(start).second;
    for (size_t i = 0; i < count_; ++i) {
      if (inline_[i] == start) return false;
    }
    if (count_ < inline_.size()) {
      inline_[count_++] = start;
      return true;
    }
    // The 17th distinct pointer lands here; the 16 inline ones must move too, or they would be
    // counted again.
    spilled_.insert(inline_.begin(), inline_.end());
    return spilled_.insert(start).second;
  }

 private:
  std::array<const uint8_t*, 16> inline_{};
  size_t count_ = 0;
  std::unordered_set<const uint8_t*> spilled_;
};

void CollectAllocations(const ArrayData& data, SeenAllocations& seen, int64_t& total) {
  for (const BufferPtr& b : data.buffers) {
    // Keyed by allocation start, so several slices of one allocation add its capacity once.
    if (b && b->allocation_start() != nullptr && seen.Insert(b->allocation_start())) {
      total += b->allocation_capacity();
    }
  }
  for (const ArrayDataPtr& c : data.children) {
    if (c) CollectAllocations(*c, seen, total);
  }
  if (data.dictionary) CollectAllocations(*data.dictionary, seen, total);
}

}  // namespace

int64_t ReferencedAllocationBytes(const ArrayData& data) {
  SeenAllocations seen;
  int64_t total = 0;
  CollectAllocations(data, seen, total);
  return total;
}

// Adds visible sizes without removing duplicates: two references to one 100-byte buffer count 200.
// Slicing an array does not lower the result, because its buffers stay whole.
int64_t TotalBufferSize(const ArrayData& data) {
  int64_t total = 0;
  for (const BufferPtr& b : data.buffers) {
    if (b) total += b->size();
  }
  for (const ArrayDataPtr& c : data.children) {
    if (c) total += TotalBufferSize(*c);
  }
  if (data.dictionary) total += TotalBufferSize(*data.dictionary);
  return total;
}

}  // namespace arrow
