// Cast: convert an array to another data type, element by element.
//
// The result has the same length and the same nulls as the input, plus (in
// safe mode, the default) a null wherever a value cannot be represented in
// the target type: an integer out of range, a float that is NaN, infinite or
// out of range for an integer target, a text that does not parse as the
// target number or boolean, bytes that are not UTF-8 for a text target, a
// temporal value that overflows on a unit change. With safe = false those
// values fail the cast with Error::Cast instead.
//
// Supported conversions:
//   any type to itself (the input array is shared, not copied);
//   Null to any type that has a builder (all nulls, within
//   options.max_null_bytes: Error::Memory beyond);
//   between Boolean, integers, floats (Float16 included) in any direction;
//   integers to and from the temporal types (their stored integer);
//   Timestamp to Timestamp (unit and zone), Duration, Time32/Time64 unit
//   changes, Date32 <-> Date64, Timestamp -> Date32/Date64, Date -> Timestamp;
//   Boolean, integers and floats to Utf8/LargeUtf8 and back (parsing);
//   Utf8, LargeUtf8, Binary, LargeBinary among each other;
//   Dictionary to any type its values cast to (decoded);
//   Utf8/LargeUtf8/Binary/LargeBinary values to a Dictionary over them;
//   List/LargeList to List/LargeList, FixedSizeList to FixedSizeList of the
//   same size, Struct to Struct with the same number of fields (children
//   cast by position), Map to Map (entries cast).
// Anything else fails with Error::Cast "Casting from {from} to {to} not
// supported".
#pragma once

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/type.h"

namespace arrow {

struct CastOptions {
  // Unrepresentable values become nulls (true) or fail the cast (false).
  bool safe = true;
  // Most bytes the all-null array of a cast from Null may take; a Null
  // column holds no buffer, so its length alone would decide otherwise.
  int64_t max_null_bytes = kMaxAllocationSize;
};

Result<ArrayPtr> Cast(const Array& array, const DataTypePtr& to, const CastOptions& options = {});

// Whether Cast supports the conversion (it may still fail on values when
// safe is false).
bool CanCast(const DataType& from, const DataType& to);

}  // namespace arrow
