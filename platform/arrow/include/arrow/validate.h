// Validation of array data that comes from outside (IPC bodies, foreign
// arrays): everything a reader relies on before it indexes into buffers.
//
// The typed read views of array.h trust their ArrayData. Anything decoded
// from untrusted bytes must pass ValidateFull before a view reads it; after
// that every accessor with an index in [0, length) stays inside the buffers.
// Failures are Error::InvalidArgument with a message naming the fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrow/array_data.h"
#include "arrow/error.h"

namespace arrow {

// True when [data, data + size) is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const uint8_t* data, size_t size);

// Structure only, O(number of buffers and children): the type's buffer and
// child counts, non-negative length/offset/null_count, buffer sizes large
// enough for offset + length slots, null_count <= length, children long
// enough for fixed-size layouts, dictionary present exactly for dictionary
// types and of the value type.
Result<void> Validate(const ArrayData& data);

// Validate() plus every value-dependent invariant, O(data): offsets
// non-decreasing and within the data buffer or child, list-view ranges in
// bounds, view buffer indices and ranges in bounds, Utf8 data valid UTF-8,
// union type codes known and dense offsets in bounds, dictionary indices in
// range for non-null slots, run ends positive and increasing, null_count
// matching the validity bitmap; recursively for children and dictionary.
Result<void> ValidateFull(const ArrayData& data);

}  // namespace arrow
