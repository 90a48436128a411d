// ArrayData: the one generic, type-independent record of an Arrow array.
//
// It holds the type, the logical length and offset, the null count, and the
// buffers and children in the Arrow columnar layout order, so that IPC and
// the C data interface move any array without per-type code. It is immutable
// once shared (std::shared_ptr<const ArrayData>).
//
// Buffer layout per type id (buffers[i], in this order; "validity" is an
// LSB-first bitmap or nullptr when the array has no nulls):
//
//   Null                          []            (no buffers; null_count == length)
//   Boolean                       [validity, value bits]
//   Int*/UInt*/Float*/Decimal*,
//   Date*/Time*/Timestamp/
//   Duration/Interval*,
//   FixedSizeBinary               [validity, values]   (bit_width()/8 bytes each)
//   Binary/Utf8                   [validity, int32 offsets, data]
//   LargeBinary/LargeUtf8         [validity, int64 offsets, data]
//   BinaryView/Utf8View           [validity, 16-byte views, data buffer 0, 1, ...]
//   List/Map                      [validity, int32 offsets]   children: [values]
//                                 (Map: values = the entries struct)
//   LargeList                     [validity, int64 offsets]   children: [values]
//   ListView                      [validity, int32 offsets, int32 sizes]   children: [values]
//   LargeListView                 [validity, int64 offsets, int64 sizes]   children: [values]
//   FixedSizeList                 [validity]                  children: [values]
//   Struct                        [validity]                  children: one per field
//   SparseUnion                   [int8 type ids]             children: one per field
//   DenseUnion                    [int8 type ids, int32 offsets]   children: one per field
//   RunEndEncoded                 []            children: [run ends, values]
//   Dictionary                    the index type's layout [validity, indices];
//                                 `dictionary` holds the values (type = value_type)
//
// Unions and RunEndEncoded have no validity buffer (buffers[0] is the type ids
// for unions); their null_count is 0.
//
// Offsets and lengths: element i of the array is slot (offset + i) of its
// own buffers. Offsets buffers have (offset + length + 1) entries, except
// that an array of length 0 may have an empty (or null) offsets buffer.
// Child positions are logical indices of the child array (the child applies
// its own offset on top): element i of a struct or sparse union is child
// element (offset + i); of a fixed-size list, child elements
// [(offset + i) * list_size, (offset + i + 1) * list_size); list, map, view
// and dense-union offsets are child element indices too.
//
// null_count is exact (never "unknown"): producers that do not know it compute
// it with ComputeNullCount before building the ArrayData.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/type.h"

namespace arrow {

struct ArrayData;
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataTypePtr type;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  std::vector<BufferPtr> buffers;
  std::vector<ArrayDataPtr> children;
  ArrayDataPtr dictionary;

  static ArrayDataPtr Make(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                           int64_t null_count = 0, int64_t offset = 0,
                           std::vector<ArrayDataPtr> children = {}, ArrayDataPtr dictionary = nullptr);

  // The validity bitmap, or null (no bitmap, or a type without one).
  const uint8_t* validity() const;
  // False only for a null slot (index relative to the array, i.e. slot
  // offset + i). Null type: always false. Unions, run-end encoded: true.
  bool IsValid(int64_t i) const;
  bool IsNull(int64_t i) const { return !IsValid(i); }

  // A view of [offset, offset + length) of this array sharing all buffers
  // and children; the range is clamped to the array; null_count recomputed.
  ArrayDataPtr Slice(int64_t offset, int64_t length) const;
};

// What data->Slice(offset, length) views, without a new object when that is
// all of `data`: the children of an unsliced struct are read this way.
ArrayDataPtr SliceOrSelf(const ArrayDataPtr& data, int64_t offset, int64_t length);

// Exact null count of `length` slots from `offset` of this type and validity
// bitmap (Null type: length; unions and run-end encoded: 0).
int64_t ComputeNullCount(const DataType& type, const uint8_t* validity, int64_t offset, int64_t length);

// Number of buffers of the type's layout above; for BinaryView/Utf8View the
// fixed part only (2: validity and views), data buffers come on top.
int LayoutBufferCount(TypeId id);

// Bytes of allocation that an array keeps alive: the sum over the distinct
// allocations referenced by its buffers, children and dictionary (each
// allocation counted once, by allocation_capacity()).
int64_t ReferencedAllocationBytes(const ArrayData& data);
// Sum of the sizes of all buffers (their viewed ranges, not the allocations),
// children and dictionary included; shared buffers counted each time.
int64_t TotalBufferSize(const ArrayData& data);

}  // namespace arrow
