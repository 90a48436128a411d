// Owners of Arrow C data structs.
//
// Each owns one struct and calls its `release` exactly once: when destroyed,
// or not at all after `Release()` handed the struct on. Moving transfers the
// struct (a bitwise copy that marks the source released).
#pragma once

#include <cstring>
#include <utility>

#include "arrow/c_abi.h"

namespace adbc {

template <typename CStruct>
class COwned {
 public:
  COwned() { std::memset(&value_, 0, sizeof(value_)); }
  // Takes over `*source`, which is left released.
  explicit COwned(CStruct* source) : COwned() {
    if (source != nullptr) {
      value_ = *source;
      source->release = nullptr;
    }
  }
  ~COwned() { reset(); }
  COwned(COwned&& other) noexcept : COwned(&other.value_) {}
  COwned& operator=(COwned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_.release = nullptr;
    }
    return *this;
  }
  COwned(const COwned&) = delete;
  COwned& operator=(const COwned&) = delete;

  CStruct* get() { return &value_; }
  const CStruct* get() const { return &value_; }
  CStruct* operator->() { return &value_; }
  const CStruct* operator->() const { return &value_; }
  // True while the struct holds something to release.
  bool valid() const { return value_.release != nullptr; }

  // Moves the struct into `*target` (which must be released or empty).
  void MoveTo(CStruct* target) {
    *target = value_;
    value_.release = nullptr;
  }
  void reset() {
    if (value_.release != nullptr) value_.release(&value_);
    std::memset(&value_, 0, sizeof(value_));
  }

 private:
  CStruct value_;
};

using OwnedSchema = COwned<ArrowSchema>;
using OwnedArray = COwned<ArrowArray>;
using OwnedArrayStream = COwned<ArrowArrayStream>;

}  // namespace adbc

#include "adbc/error.h"
#include "arrow/schema.h"

namespace adbc {

// A driver's C schema as an Arrow schema (a "+s" schema whose children are
// the fields); takes over `schema`. Failures are ADBC_STATUS_INTERNAL errors
// with the Arrow error's text, vendor code 0, zero SQLSTATE.
Result<arrow::SchemaPtr> ToArrowSchema(OwnedSchema schema);

}  // namespace adbc
