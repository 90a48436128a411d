/*
 * Compares slots of two arrays by logical value, so offsets, run boundaries and dictionary order
 * may differ between equal sides. ArrayRangeEquals checks types and bounds, then passes both
 * arrays to RangeEquals, which handles compact layouts as whole ranges and sends other rows to
 * ValueEquals. ValueEquals returns to RangeEquals for the contents of a list, so the two recurse
 * down the type tree. Slot numbers are relative to an array's own offset, and each step into a
 * child of a struct or fixed-size list adds the parent's offset. Below the entry point types are
 * taken as equal, and dispatch reads the type of `a` alone.
 */
#include "arrow/compare.h"

#include <algorithm>
#include <cstring>

namespace arrow {

namespace {

// Declared ahead of its definition because RangeEquals and ValueEquals call each other.
bool ValueEquals(const ArrayDataPtr& a, int64_t i, const ArrayDataPtr& b, int64_t j);

// Whether every slot of `d` is valid without a bitmap to read.
bool AllValid(const ArrayData& d) { return d.null_count == 0 || d.validity() == nullptr; }

bool RunEndEncodedRangeEquals(const ArrayDataPtr& a, int64_t ai, const ArrayDataPtr& b, int64_t bi,
                              int64_t n);

// Rows whose bytes are few for their number (Null columns, structs and
// fixed-size lists without nulls, runs) are compared by what they hold, not
// row by row: a column of 2^62 such rows can arrive in a few hundred bytes.
// Every other row has bytes of its own, which bound the loop.
bool RangeEquals(const ArrayDataPtr& a, int64_t ai, const ArrayDataPtr& b, int64_t bi, int64_t n) {
  // An empty range is equal before any child or buffer is touched.
  if (n <= 0) return true;
  switch (a->type->id()) {
    case TypeId::kNull: return true;
    case TypeId::kStruct:
      // A null parent hides whatever its child slots hold, so differing children can still mean
      // equal rows. The range goes to the children whole only when neither side has nulls;
      // otherwise the row loop below tests the parent's validity first.
      if (AllValid(*a) && AllValid(*b)) {
        for (size_t k = 0; k < a->children.size(); ++k) {
          if (!RangeEquals(a->children[k], a->offset + ai, b->children[k], b->offset + bi, n)) {
            return false;
          }
        }
        return true;
      }
      break;
    case TypeId::kFixedSizeList:
      if (AllValid(*a) && AllValid(*b)) {
        const int64_t size = a->type->list_size();
        // With list size 3, offset 2, ai 1 and n 4, the child range starts at (2 + 1) * 3 = 9 and
        // covers 12 values. A list size of 0 gives an empty range, which is equal.
        return RangeEquals(a->children[0], (a->offset + ai) * size, b->children[0],
                           (b->offset + bi) * size, n * size);
      }
      break;
    case TypeId::kRunEndEncoded: return RunEndEncodedRangeEquals(a, ai, b, bi, n);
    default: break;
  }
  for (int64_t k = 0; k < n; ++k) {
    if (!ValueEquals(a, ai + k, b, bi + k)) return false;
  }
  return true;
}

// Compares two valid list slots whose O-typed offsets sit in buffers[1]. Only the distance between
// neighbouring offsets has to agree: a slot spanning 0 to 3 can equal one spanning 10 to 13, and
// the child range is then compared from each side's own start.
template <typename O>
bool ListEquals(const ArrayDataPtr& a, int64_t i, const ArrayDataPtr& b, int64_t j) {
  const int64_t a0 = bit_util::LoadUnaligned<O>(a->buffers[1]->data(), a->offset + i);
  const int64_t a1 = bit_util::LoadUnaligned<O>(a->buffers[1]->data(), a->offset + i + 1);
  const int64_t b0 = bit_util::LoadUnaligned<O>(b->buffers[1]->data(), b->offset + j);
  const int64_t b1 = bit_util::LoadUnaligned<O>(b->buffers[1]->data(), b->offset + j + 1);
  if (a1 - a0 != b1 - b0) return false;
  return RangeEquals(a->children[0], a0, b->children[0], b0, a1 - a0);
}

// Like ListEquals, but the length comes from the sizes in buffers[2] instead of the next offset,
// so lists may overlap or lie out of order in the child.
template <typename O>
bool ListViewEquals(const ArrayDataPtr& a, int64_t i, const ArrayDataPtr& b, int64_t j) {
  const int64_t ao = bit_util::LoadUnaligned<O>(a->buffers[1]->data(), a->offset + i);
  const int64_t as = bit_util::LoadUnaligned<O>(a->buffers[2]->data(), a->offset + i);
  const int64_t bo = bit_util::LoadUnaligned<O>(b->buffers[1]->data(), b->offset + j);
  const int64_t bs = bit_util::LoadUnaligned<O>(b->buffers[2]->data(), b->offset + j);
  if (as != bs) return false;
  return RangeEquals(a->children[0], ao, b->children[0], bo, as);
}

// Run end number `run` of a run-end encoded array.
int64_t RunEnd(const ArrayData& d, int64_t run) {
  const ArrayData& ends = *d.children[0];
  const uint8_t* p = ends.buffers[1]->data();
  // The run ends are an array of their own, possibly sliced, so its offset is added to `run`.
  switch (ends.type->id()) {
    case TypeId::kInt16: return bit_util::LoadUnaligned<int16_t>(p, ends.offset + run);
    case TypeId::kInt32: return bit_util::LoadUnaligned<int32_t>(p, ends.offset + run);
    default: return bit_util::LoadUnaligned<int64_t>(p, ends.offset + run);
  }
}

// Physical index of logical element i of a run-end encoded array.
int64_t RunIndex(const ArrayData& d, int64_t i) {
  // Run ends count from the start of the unsliced array, so the search needs the offset added to
  // i.
  const int64_t logical = d.offset + i;
  int64_t lo = 0;
  int64_t hi = d.children[0]->length;
  // Binary search for the first run whose end is greater than `logical`; it relies on ascending
  // run ends. For ends {3, 5, 9} and logical 3, mid 1 gives 5 > 3, then mid 0 gives 3, which is
  // not greater, so the answer is run 1.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (RunEnd(d, mid) > logical)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// One comparison per pair of overlapping runs.
bool RunEndEncodedRangeEquals(const ArrayDataPtr& a, int64_t ai, const ArrayDataPtr& b, int64_t bi,
                              int64_t n) {
  // Each step advances to the nearer end of the two current runs. With ends {4, 10} and {6, 10}
  // and no offsets, k goes 0, 4, 6, 10: three comparisons for ten rows. RunIndex picks a run
  // ending after the row, so k grows by at least 1.
  for (int64_t k = 0; k < n;) {
    const int64_t ra = RunIndex(*a, ai + k);
    const int64_t rb = RunIndex(*b, bi + k);
    if (!ValueEquals(a->children[1], ra, b->children[1], rb)) return false;
    // Both runs hold at least the current row.
    k += std::min(RunEnd(*a, ra) - (a->offset + ai + k), RunEnd(*b, rb) - (b->offset + bi + k));
  }
  return true;
}

bool ValueEquals(const ArrayDataPtr& a, int64_t i, const ArrayDataPtr& b, int64_t j) {
  // Validity decides before any value is read: two nulls are equal, whatever bytes lie under them.
  const bool av = a->IsValid(i);
  if (av != b->IsValid(j)) return false;
  if (!av) return true;
  const DataType& type = *a->type;
  switch (type.id()) {
    case TypeId::kNull: return true;
    case TypeId::kBoolean:
      return bit_util::GetBit(a->buffers[1]->data(), a->offset + i) ==
             bit_util::GetBit(b->buffers[1]->data(), b->offset + j);
    case TypeId::kBinary:
    case TypeId::kUtf8: return BinaryArray(a).GetView(i) == BinaryArray(b).GetView(j);
    case TypeId::kLargeBinary:
    case TypeId::kLargeUtf8:
      return LargeBinaryArray(a).GetView(i) == LargeBinaryArray(b).GetView(j);
    case TypeId::kBinaryView:
    case TypeId::kUtf8View: return BinaryViewArray(a).GetView(i) == BinaryViewArray(b).GetView(j);
    case TypeId::kList:
    case TypeId::kMap: return ListEquals<int32_t>(a, i, b, j);
    case TypeId::kLargeList: return ListEquals<int64_t>(a, i, b, j);
    case TypeId::kListView: return ListViewEquals<int32_t>(a, i, b, j);
    case TypeId::kLargeListView: return ListViewEquals<int64_t>(a, i, b, j);
    case TypeId::kFixedSizeList: {
      const int64_t n = type.list_size();
      return RangeEquals(a->children[0], (a->offset + i) * n, b->children[0], (b->offset + j) * n, n);
    }
    case TypeId::kStruct:
      for (size_t k = 0; k < a->children.size(); ++k) {
        if (!ValueEquals(a->children[k], a->offset + i, b->children[k], b->offset + j)) {
          return false;
        }
      }
      return true;
    case TypeId::kSparseUnion:
    // The type codes must match before the child is looked up, and since the types are equal, the
    // index found through `a` serves both sides. Equal codes that map to no child count as equal.
    case TypeId::kDenseUnion: {
      UnionArray ua(a), ub(b);
      if (ua.type_code(i) != ub.type_code(j)) return false;
      const int child = ua.child_index(i);
      if (child < 0) return true;
      const auto& ca = a->children[static_cast<size_t>(child)];
      const auto& cb = b->children[static_cast<size_t>(child)];
      return ValueEquals(ca, ua.value_offset(i), cb, ub.value_offset(j));
    }
    // Keys are followed to their values, not compared themselves: key 0 into {"x"} equals key 1
    // into {"w", "x"}.
    case TypeId::kDictionary: {
      const int64_t ia = DictionaryArray(a).GetIndex(i);
      const int64_t ib = DictionaryArray(b).GetIndex(j);
      return ValueEquals(a->dictionary, ia, b->dictionary, ib);
    }
    case TypeId::kRunEndEncoded: {
      const auto& va = a->children[1];
      const auto& vb = b->children[1];
      return ValueEquals(va, RunIndex(*a, i), vb, RunIndex(*b, j));
    }
    // Fixed-width values are compared as raw bytes. For floating point this makes NaNs with the
    // same bits equal, and 0.0 different from -0.0.
    default: {
      const int width = type.bit_width() / 8;
      return std::memcmp(a->buffers[1]->data() + (a->offset + i) * width,
                         b->buffers[1]->data() + (b->offset + j) * width,
                         static_cast<size_t>(width)) == 0;
    }
  }
}

}  // namespace

bool ArrayRangeEquals(const ArrayData& a, int64_t a_start, const ArrayData& b, int64_t b_start,
                      int64_t length) {
  // The false leaves metadata out of the type comparison. This check must come first, since
  // RangeEquals indexes the children of `b` by the type of `a`.
  if (!TypeEquals(a.type, b.type, false)) return false;
  // A range outside either array yields false, not an error.
  if (a_start < 0 || b_start < 0 || a_start + length > a.length || b_start + length > b.length) {
    return false;
  }
  // Non-owning aliases: the comparison never outlives its arguments.
  ArrayDataPtr pa(std::shared_ptr<const ArrayData>(), &a);
  ArrayDataPtr pb(std::shared_ptr<const ArrayData>(), &b);
  return RangeEquals(pa, a_start, pb, b_start, length);
}

bool ArrayDataEquals(const ArrayData& a, const ArrayData& b) {
  if (&a == &b) return true;
  // Differing null counts rule out equality without a walk over the rows.
  if (a.length != b.length || a.null_count != b.null_count) return false;
  return ArrayRangeEquals(a, 0, b, 0, a.length);
}

bool ArrayEquals(const Array& a, const Array& b) { return ArrayDataEquals(*a.data(), *b.data()); }

}  // namespace arrow
