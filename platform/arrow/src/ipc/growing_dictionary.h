// One dictionary of an IPC stream as its deltas arrive.
//
// Copying the whole dictionary for every delta makes n small deltas cost
// O(n^2); here each buffer grows in place into room that doubles when it
// runs out, so appending costs time linear in the appended bytes. The
// arrays handed out by Values() are views of the buffers as far as they are
// filled, and must never change while a batch holds them (on another
// thread, perhaps): bytes a view covers are never written again. Appending
// into the free room past a view is fine; a bitmap whose last byte is only
// partly filled and already viewed is copied into a fresh allocation before
// its next bits go in. A buffer that outgrows its room moves to a new
// allocation; the views keep the old one alive.
//
// The first values are kept as they came (views into their message body)
// until a delta arrives; only then are they copied into growable buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "arrow/error.h"

namespace arrow::ipc::internal {

class GrowingDictionary {
 public:
  explicit GrowingDictionary(ArrayDataPtr first) : first_(std::move(first)) {}

  // Whether deltas of `type` can be appended; Error::NotYetImplemented names
  // the type otherwise.
  static Result<void> CheckAppendable(const DataType& type);

  int64_t length() const;
  // Appends `delta`, of the same type; the caller has checked that the
  // length stays within int64.
  Result<void> Append(const ArrayData& delta);
  // The values so far.
  ArrayDataPtr Values();

 private:
  // One buffer that grows at its end; see the header comment.
  class Growable {
   public:
    // Makes [at, end) writable (at <= size()), keeping every byte below
    // size(). Returns the start of the buffer.
    Result<uint8_t*> Open(int64_t at, int64_t end);
    void set_size(int64_t size) { size_ = size; }
    int64_t size() const { return size_; }
    // A view of the filled bytes; they are never written again.
    BufferPtr View();

   private:
    std::shared_ptr<Buffer> allocation_;
    int64_t size_ = 0;
    int64_t viewed_ = 0;
  };

  Result<void> AppendPart(const ArrayData& part);

  ArrayDataPtr first_;
  DataTypePtr type_;
  bool growing_ = false;
  ArrayDataPtr cached_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  bool has_validity_ = false;
  Growable validity_;
  Growable values_;  // value bits, fixed-width values or offsets
  Growable data_;    // the bytes of binary values
};

}  // namespace arrow::ipc::internal
