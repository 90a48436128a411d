// The dictionaries of one IPC stream: which dictionary id each
// dictionary-encoded field of the schema names, and the values received so
// far per id.
//
// Input is untrusted, so the memo bounds what a stream can make it hold:
// every dictionary batch is charged its buffers' bytes, and one bit per row
// of every array without a buffer per slot (a Null dictionary declares any
// number of rows with no body behind them), against one budget for all the
// dictionaries of the stream; a replaced dictionary gives its charge back.
// A delta that would take a dictionary past INT64_MAX rows, or the stream
// past its budget, is refused before anything is appended.
//
// Deltas cost time linear in their bytes: a dictionary grows in place into
// room that doubles when it runs out, and the values handed out are views
// of what has been appended so far (see growing_dictionary.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "arrow/error.h"

namespace arrow::ipc {

namespace internal {
class GrowingDictionary;
}  // namespace internal

class DictionaryMemo {
 public:
  struct FieldEntry {
    int64_t id = 0;
    DataTypePtr value_type;
  };

  // `max_bytes`: the budget of all the stream's dictionaries together.
  explicit DictionaryMemo(int64_t max_bytes = kMaxAllocationSize) : max_bytes_(max_bytes) {}
  DictionaryMemo(DictionaryMemo&&) noexcept = default;
  DictionaryMemo& operator=(DictionaryMemo&&) noexcept = default;
  DictionaryMemo(const DictionaryMemo&) = delete;
  DictionaryMemo& operator=(const DictionaryMemo&) = delete;
  ~DictionaryMemo();

  // Dictionary-encoded fields of the schema, depth-first.
  const std::vector<FieldEntry>& fields() const { return fields_; }
  std::vector<FieldEntry>* mutable_fields() { return &fields_; }

  int64_t max_bytes() const { return max_bytes_; }
  // Bytes charged to the dictionaries held now.
  int64_t charged_bytes() const { return charged_; }

  // The values of dictionary `id`, or null when none has arrived. Later
  // deltas never change an array handed out here.
  ArrayDataPtr Get(int64_t id) const;
  // Replaces dictionary `id` with `values`; Error::Ipc beyond the budget.
  Result<void> Set(int64_t id, ArrayDataPtr values);
  // Appends `delta` (of the dictionary's value type) to dictionary `id`,
  // which must exist; Error::Ipc past INT64_MAX rows or the budget.
  Result<void> Append(int64_t id, const ArrayData& delta);
  size_t size() const { return dictionaries_.size(); }

  // Forgets the fields and the dictionaries; the budget stays.
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<internal::GrowingDictionary> values;
    int64_t charged = 0;
  };

  Result<int64_t> Charge(int64_t id, int64_t released, const ArrayData& piece) const;

  std::vector<FieldEntry> fields_;
  std::map<int64_t, Entry> dictionaries_;
  int64_t max_bytes_;
  int64_t charged_ = 0;
};

}  // namespace arrow::ipc
