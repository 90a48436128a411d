// Verification of untrusted IPC metadata before any accessor touches it.
//
// VerifyMessage checks that a byte range is a well-formed FlatBuffers buffer
// whose root is an Arrow `Message`: every offset and range inside the buffer,
// alignment of scalars and structs (relative to the buffer start), NUL
// terminators of strings, required fields, the agreement of every union's
// tag with its table, the tables of the Schema, DictionaryBatch,
// RecordBatch, Tensor and SparseTensor headers, and that every string is
// valid UTF-8. Header tags above SparseTensor are not examined.
//
// The limits bound the work an adversarial buffer can cause: the nesting
// depth and count of tables, and the apparent size (bytes visited, counting
// shared objects once per reference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace arrow::ipc {

struct VerifierLimits {
  uint32_t max_depth = 64;
  uint32_t max_tables = 1'000'000;
  uint64_t max_apparent_size = 0x80000000ull;
};

// The bytes of one string (its terminating NUL excluded) that are not valid
// UTF-8: [begin, end) relative to the start of the verified buffer.
struct InvalidUtf8Range {
  size_t begin = 0;
  size_t end = 0;
};

struct VerifyFailure {
  // What is wrong, for error messages.
  std::string description;
  // Set when the only problem found is a string that is not valid UTF-8 (the
  // structure is sound); callers may repair those bytes and verify again.
  std::optional<InvalidUtf8Range> invalid_utf8;
};

// Nothing when `data` is a valid Message under `limits`, otherwise the first
// failure found. Never reads outside [data, data + size).
std::optional<VerifyFailure> VerifyMessage(const uint8_t* data, size_t size,
                                           const VerifierLimits& limits = {});

// The same verification, except that a string which is not valid UTF-8 does
// not end it: the ranges of all such strings are appended to `invalid_utf8`
// in the order they are reached (a string reached twice appears twice), and
// the result is the first failure of any other kind. One pass over the
// buffer, however many strings are invalid.
std::optional<VerifyFailure> VerifyMessageCollectingUtf8(const uint8_t* data, size_t size,
                                                         const VerifierLimits& limits,
                                                         std::vector<InvalidUtf8Range>& invalid_utf8);

}  // namespace arrow::ipc
