// Deep logical equality of arrays (see Array::Equals for the rules).
#pragma once

#include "arrow/array.h"
#include "arrow/array_data.h"

namespace arrow {

bool ArrayDataEquals(const ArrayData& a, const ArrayData& b);
bool ArrayEquals(const Array& a, const Array& b);

// Equality of slot ranges: a[a_start, a_start + length) against
// b[b_start, b_start + length), both of the same type.
bool ArrayRangeEquals(const ArrayData& a, int64_t a_start, const ArrayData& b, int64_t b_start,
                      int64_t length);

}  // namespace arrow
