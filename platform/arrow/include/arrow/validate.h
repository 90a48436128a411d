// Validation of array data that comes from outside (IPC bodies, foreign
// arrays): everything a reader relies on before it indexes into buffers.
//
// ValidateFull checks, recursively: buffer and child counts for the type;
// that every buffer is large enough for offset + length slots; exact null
// counts; monotonic, in-range offsets (binary, lists, maps) and in-range
// list views; valid UTF-8 in string arrays (each value on its own); view
// lengths, buffer indices, ranges and prefixes; union type ids that name a
// child and dense union offsets within that child, never decreasing per
// child; dictionary indices within
// the dictionary; strictly increasing, positive run ends covering the array;
// nesting no deeper than max_depth. A failure is Error::InvalidArgument.
//
// The typed read views of array.h trust their ArrayData: anything decoded
// from untrusted bytes must pass ValidateFull before a view reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrow/array_data.h"
#include "arrow/error.h"

namespace arrow {

struct ValidateOptions {
  // Also validate the values of dictionaries (not only that indices are in
  // range); off when the dictionary was validated on its own already.
  bool check_dictionary_values = true;
  int max_depth = 64;
};

Result<void> ValidateFull(const ArrayData& data, const ValidateOptions& options = {});

// Structure only, O(number of buffers and children): buffer and child counts,
// non-negative length/offset/null_count, buffers large enough for offset +
// length slots, children long enough for fixed layouts, dictionary present
// and of the value type. No value is read.
Result<void> Validate(const ArrayData& data);

// True when [data, data + size) is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const uint8_t* data, size_t size);

}  // namespace arrow
