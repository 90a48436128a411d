// A TOML array: an ordered sequence of values of any kinds.
//
// Arrays come from two places: a value written in brackets ("ports = [1, 2]",
// a "static" array that nothing may extend later) or a run of "[[name]]"
// headers (an array of tables, one table per header, in file order). Both
// read the same; is_array_of_tables() tells them apart for callers that care.
#pragma once

#include <cstddef>
#include <vector>

#include "toml/value.h"

namespace toml {

class Array {
 public:
  using const_iterator = std::vector<Value>::const_iterator;

  Array() = default;
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  // Precondition: index < size().
  const Value& operator[](size_t index) const { return elements_[index]; }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }

  // True when the array was made by "[[name]]" headers.
  bool is_array_of_tables() const { return of_tables_; }

 private:
  friend class internal::Builder;

  std::vector<Value> elements_;
  bool of_tables_ = false;
};

}  // namespace toml
