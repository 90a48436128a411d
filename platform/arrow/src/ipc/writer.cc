/*
 * Turns schemas and record batches into Arrow IPC messages: flatbuffer metadata plus a body
 * described as a list of byte ranges. For a batch, dictionary messages are prepared first, then
 * the columns are walked depth-first, and that walk appends field nodes, buffer descriptors and
 * body pieces in the same order. Pieces mostly point into the arrays' own buffers; data is copied
 * only where a slice needs shifted bits, rebased offsets or new run ends. The dictionary tracker
 * carries what was last sent from one batch to the next, so a caller must keep using one tracker
 * for one stream. Framing comes last and adds the size prefix and the zero padding that the
 * recorded offsets imply.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <span>
#include <vector>

#include "arrow/array.h"
#include "arrow/bit_util.h"
#include "arrow/ipc/writer.h"
#include "ipc/schema_codec.h"

namespace arrow::ipc {

namespace {

// Expects a non-negative n and a positive alignment. RoundUp(13, 8) is 20 / 8 * 8 = 16, while 16
// stays 16.
int64_t RoundUp(int64_t n, int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

alignas(64) const uint8_t kZeros[4096] = {};

// The first block of a message's flatbuffer builder, on the stack: the
// messages of small calls (a few hundred bytes) then cost no allocation of
// their own. A larger message grows onto the heap as usual.
class InlineArena final : public flatbuffers::Allocator {
 public:
  static constexpr size_t kSize = 2048;

  // Only one block at a time can live in the arena. When a builder grows, its old block is still
  // in use while the contents are copied, so the larger block comes from the heap.
  uint8_t* allocate(size_t size) override {
    if (!in_use_ && size <= kSize) {
      in_use_ = true;
      return bytes_;
    }
    return new uint8_t[size];
  }
  void deallocate(uint8_t* p, size_t) override {
    // The address tells the two sources apart: the inline block must not reach delete[], and
    // clearing the flag lets it be handed out again.
    if (p == bytes_) {
      in_use_ = false;
      return;
    }
    delete[] p;
  }

 private:
  alignas(16) uint8_t bytes_[kSize];
  bool in_use_ = false;
};

// A flatbuffer builder whose first block is an InlineArena; `hint` is the
// expected message size.
class MessageBuilder {
 public:
  explicit MessageBuilder(size_t hint) : fbb_(hint, &arena_) {}
  flatbuffers::FlatBufferBuilder& fbb() { return fbb_; }

 private:
  InlineArena arena_;  // outlives the builder that uses it
  flatbuffers::FlatBufferBuilder fbb_;
};

// The field nodes and buffers that arrays of `type` take in a RecordBatch
// table, added to `nodes` and `buffers`: what the body builder reserves.
void CountLayout(const DataType& type, size_t& nodes, size_t& buffers, int depth) {
  if (depth > internal::kMaxTypeDepth) return;
  ++nodes;
  buffers += static_cast<size_t>(LayoutBufferCount(type.id()));
  // Dictionary values travel in a message of their own, so only the index array counts here.
  if (type.id() == TypeId::kDictionary) return;
  for (const FieldPtr& child : type.fields())
    CountLayout(*child->type(), nodes, buffers, depth + 1);
}

// Collects the field nodes, buffer descriptors and body pieces of one
// RecordBatch (or of the RecordBatch inside a DictionaryBatch).
class BodyBuilder {
 public:
  explicit BodyBuilder(const WriteOptions& options) : options_(options) {}

  // Room for the nodes and buffers of one more array of `type`.
  void Reserve(const DataType& type) {
    // This is only a capacity estimate. The data buffers of view arrays depend on the array rather
    // than its type, so they are not counted, and the vectors may still grow.
    size_t nodes = 0, buffers = 0;
    CountLayout(type, nodes, buffers, 0);
    nodes_.reserve(nodes_.size() + nodes);
    buffers_.reserve(buffers_.size() + buffers);
    body_.pieces.reserve(body_.pieces.size() + buffers);
  }

  // Appends the node of this array before those of its children, and its buffers in layout order.
  // A reader matches nodes and buffers to the schema by position alone, so a buffer with no
  // content still needs a descriptor. Array offsets do not exist in the format, hence each case
  // applies a.offset by cutting its buffers or its children.
  Result<void> VisitArray(const ArrayData& a, int depth) {
    if (depth > internal::kMaxTypeDepth) return Fail(Error::Ipc("type nesting too deep"));
    nodes_.emplace_back(a.length, a.null_count);
    const DataType& type = *a.type;
    switch (type.id()) {
      // A null array has a node but no buffers, not even a validity entry.
      case TypeId::kNull: return Ok();
      case TypeId::kBoolean:
        ARROW_RETURN_NOT_OK(AddValidity(a));
        return AddBitmap(Buf(a, 1), a.offset, a.length);
      case TypeId::kBinary:
      case TypeId::kUtf8: return AddBinary<int32_t>(a);
      case TypeId::kLargeBinary:
      case TypeId::kLargeUtf8: return AddBinary<int64_t>(a);
      case TypeId::kBinaryView:
      case TypeId::kUtf8View: {
        ARROW_RETURN_NOT_OK(AddValidity(a));
        // A view is 16 bytes wide and names a data buffer by index and a position inside it. The
        // views can therefore be sliced, but the data buffers follow whole and in their original
        // order.
        AddSlice(Buf(a, 1), a.offset * 16, a.length * 16);
        const int64_t data_buffers = static_cast<int64_t>(a.buffers.size()) - 2;
        for (int64_t i = 0; i < data_buffers; ++i) {
          const BufferPtr& b = a.buffers[static_cast<size_t>(i + 2)];
          AddSlice(b, 0, b ? b->size() : 0);
        }
        // One count per view array, in visit order, zero included. Without it a reader could not
        // tell how many of the following buffers belong to this array.
        variadic_counts_.push_back(std::max<int64_t>(data_buffers, 0));
        return Ok();
      }
      case TypeId::kList:
      case TypeId::kMap: return AddList<int32_t>(a, depth);
      case TypeId::kLargeList: return AddList<int64_t>(a, depth);
      case TypeId::kListView:
      case TypeId::kLargeListView: {
        const int64_t w = type.id() == TypeId::kListView ? 4 : 8;
        ARROW_RETURN_NOT_OK(AddValidity(a));
        // Offsets and sizes are cut to the slice but keep their values. They point at absolute
        // positions in the child, which is why the child is written unsliced.
        AddSlice(Buf(a, 1), a.offset * w, a.length * w);
        AddSlice(Buf(a, 2), a.offset * w, a.length * w);
        return VisitChild(a, 0, depth);
      }
      case TypeId::kFixedSizeList: {
        ARROW_RETURN_NOT_OK(AddValidity(a));
        // Slot i covers n consecutive child values, so the slice scales by n: offset 2 and length
        // 3 with n = 4 take child values 8 to 19.
        const int64_t n = type.list_size();
        return VisitArray(*Child(a, 0)->Slice(a.offset * n, a.length * n), depth + 1);
      }
      case TypeId::kStruct: {
        ARROW_RETURN_NOT_OK(AddValidity(a));
        // A struct's offset applies to its children too. They are cut to the same rows, or their
        // slots would no longer line up with the parent.
        for (size_t i = 0; i < a.children.size(); ++i) {
          ARROW_RETURN_NOT_OK(VisitArray(*SliceOrSelf(a.children[i], a.offset, a.length), depth + 1));
        }
        return Ok();
      }
      case TypeId::kSparseUnion:
      case TypeId::kDenseUnion: {
        // Before V5 a union carried a validity buffer (always empty here).
        if (options_.metadata_version < MetadataVersion::V5) AddSlice(nullptr, 0, 0);
        // Type ids take one byte per slot, so offset and length need no scaling.
        AddSlice(Buf(a, 0), a.offset, a.length);
        if (type.id() == TypeId::kDenseUnion) {
          AddSlice(Buf(a, 1), a.offset * 4, a.length * 4);
          // The 4-byte offsets written above are absolute positions in the children, so the
          // children go out whole. Sparse children have one slot per parent row and are sliced
          // below instead.
          for (size_t i = 0; i < a.children.size(); ++i) {
            ARROW_RETURN_NOT_OK(VisitArray(*a.children[i], depth + 1));
          }
        } else {
          for (size_t i = 0; i < a.children.size(); ++i) {
            ARROW_RETURN_NOT_OK(VisitArray(*SliceOrSelf(a.children[i], a.offset, a.length), depth + 1));
          }
        }
        return Ok();
      }
      case TypeId::kRunEndEncoded: return AddRunEndEncoded(a, depth);
      default: break;
    }
    // Fixed width (dictionary arrays: their indices).
    const int bits = type.bit_width();
    // Booleans were handled above, so what arrives here must fill whole bytes. Types without such
    // a width are refused rather than written wrongly.
    if (bits <= 0 || bits % 8 != 0) {
      return Fail(Error::NotYetImplemented("IPC encoding of " + type.ToString()));
    }
    ARROW_RETURN_NOT_OK(AddValidity(a));
    const int64_t w = bits / 8;
    AddSlice(Buf(a, 1), a.offset * w, a.length * w);
    return Ok();
  }

  // The RecordBatch table (nested objects created first) for `length` rows.
  flatbuffers::Offset<fb::RecordBatch> Build(flatbuffers::FlatBufferBuilder& fbb, int64_t length) const {
    // Flatbuffers cannot nest the building of one object inside another, so the vectors are
    // finished before the table that refers to them. The variadic vector is left out when no view
    // array was visited.
    auto nodes = fbb.CreateVectorOfStructs(nodes_.data(), nodes_.size());
    auto buffers = fbb.CreateVectorOfStructs(buffers_.data(), buffers_.size());
    flatbuffers::Offset<flatbuffers::Vector<int64_t>> variadic = 0;
    if (!variadic_counts_.empty()) variadic = fbb.CreateVector(variadic_counts_);
    return fb::CreateRecordBatch(fbb, length, nodes, buffers, 0, variadic);
  }

  EncodedBody TakeBody() { return std::move(body_); }
  int64_t body_length() const { return body_.length; }

 private:
  // Returns a reference, so the null buffer for a missing index must be static; a local one would
  // dangle.
  static const BufferPtr& Buf(const ArrayData& a, size_t i) {
    static const BufferPtr kNone;
    return i < a.buffers.size() ? a.buffers[i] : kNone;
  }
  static ArrayDataPtr Child(const ArrayData& a, size_t i) {
    return i < a.children.size() ? a.children[i] : nullptr;
  }

  Result<void> VisitChild(const ArrayData& a, size_t i, int depth) {
    ArrayDataPtr child = Child(a, i);
    if (!child) return Fail(Error::InvalidArgument("array is missing a child"));
    return VisitArray(*child, depth + 1);
  }

  // Places bytes [offset, offset + length) of `buffer` as the next buffer.
  void AddSlice(const BufferPtr& buffer, int64_t offset, int64_t length) {
    // An absent or empty buffer gets a descriptor of length 0 at the current position and no body
    // piece, which keeps later buffers at their expected index.
    if (!buffer || length <= 0) {
      buffers_.emplace_back(body_.length, 0);
      return;
    }
    // The range is cut to the buffer's bounds, so a buffer shorter than its array implies yields a
    // shorter descriptor instead of a read past the end.
    offset = std::clamp<int64_t>(offset, 0, buffer->size());
    length = std::min(length, buffer->size() - offset);
    if (length <= 0) {
      buffers_.emplace_back(body_.length, 0);
      return;
    }
    AddPiece(buffer, buffer->data() + offset, length);
  }

  // Data pointer and size are read before the move, because the buffer is null afterwards.
  void AddOwned(BufferPtr buffer) {
    const uint8_t* data = buffer->data();
    const int64_t length = buffer->size();
    AddPiece(std::move(buffer), data, length);
  }

  // The descriptor holds the true length; padding shows up only in the start of the next piece.
  // With an alignment of 64, a 10-byte piece at 0 puts the next one at 64. The piece keeps its
  // owner, so the bytes outlive this builder.
  void AddPiece(BufferPtr owner, const uint8_t* data, int64_t length) {
    buffers_.emplace_back(body_.length, length);
    body_.pieces.push_back(BodyPiece{std::move(owner), data, body_.length, length});
    body_.length = RoundUp(body_.length + length, options_.alignment);
  }

 public:
  // A guess of the flatbuffer size, so the builder does not grow.
  size_t MetadataSizeHint() const {
    return 256 + 16 * (nodes_.size() + buffers_.size() + variadic_counts_.size());
  }

 private:
  Result<void> AddValidity(const ArrayData& a) {
    // With no nulls the bitmap is omitted, but its empty descriptor stays.
    if (a.null_count == 0 || a.buffers.empty() || !a.buffers[0]) {
      AddSlice(nullptr, 0, 0);
      return Ok();
    }
    return AddBitmap(a.buffers[0], a.offset, a.length);
  }

  Result<void> AddBitmap(const BufferPtr& bits, int64_t offset, int64_t length) {
    if (!bits || length == 0) {
      AddSlice(nullptr, 0, 0);
      return Ok();
    }
    const int64_t bytes = bit_util::BytesForBits(length);
    // A bitmap can be shared only from a byte boundary: offset 16 starts at byte 2 of the
    // original, while offset 3 needs a copy with the bits shifted down to position 0.
    if (offset % 8 == 0) {
      AddSlice(bits, offset / 8, bytes);
      return Ok();
    }
    ARROW_ASSIGN_OR_RETURN(auto copy, Buffer::Allocate(bytes));
    bit_util::CopyBitmap(bits->data(), offset, length, copy->mutable_data(), 0);
    AddOwned(std::move(copy));
    return Ok();
  }

  // Offsets of slots [offset, offset + length] rebased to start at 0; the
  // referenced range of the values is returned in [*first, *last).
  template <typename O>
  Result<void> AddOffsets(const ArrayData& a, int64_t* first, int64_t* last) {
    const BufferPtr& offsets = Buf(a, 1);
    // An empty array still gets an offsets buffer with room for one entry, since n slots have n +
    // 1 offsets. The value range is then empty.
    if (a.length == 0 || !offsets) {
      *first = *last = 0;
      ARROW_ASSIGN_OR_RETURN(auto zero, Buffer::Allocate(sizeof(O)));
      AddOwned(std::move(zero));
      return Ok();
    }
    const uint8_t* p = offsets->data();
    *first = static_cast<int64_t>(bit_util::LoadUnaligned<O>(p, a.offset));
    *last = static_cast<int64_t>(bit_util::LoadUnaligned<O>(p, a.offset + a.length));
    const int64_t bytes = (a.length + 1) * static_cast<int64_t>(sizeof(O));
    // Offsets that already start at 0 are shared without a copy, even if the array is a slice.
    if (*first == 0) {
      AddSlice(offsets, a.offset * static_cast<int64_t>(sizeof(O)), bytes);
      return Ok();
    }
    ARROW_ASSIGN_OR_RETURN(auto rebased, Buffer::Allocate(bytes));
    uint8_t* out = rebased->mutable_data();
    // For offsets {0, 3, 7, 9}, a slice at 1 of length 2 reads first = 3 and last = 9, writes {0,
    // 4, 6}, and leaves the caller to send values [3, 9).
    const O base = static_cast<O>(*first);
    for (int64_t i = 0; i <= a.length; ++i) {
      bit_util::StoreUnaligned<O>(
          out, i, static_cast<O>(bit_util::LoadUnaligned<O>(p, a.offset + i) - base));
    }
    AddOwned(std::move(rebased));
    return Ok();
  }

  template <typename O>
  Result<void> AddBinary(const ArrayData& a) {
    ARROW_RETURN_NOT_OK(AddValidity(a));
    int64_t first = 0, last = 0;
    ARROW_RETURN_NOT_OK(AddOffsets<O>(a, &first, &last));
    // Must use the range found by AddOffsets: the rebased offsets are only right for values cut at
    // the same first position.
    AddSlice(Buf(a, 2), first, last - first);
    return Ok();
  }

  template <typename O>
  Result<void> AddList(const ArrayData& a, int depth) {
    ARROW_RETURN_NOT_OK(AddValidity(a));
    int64_t first = 0, last = 0;
    ARROW_RETURN_NOT_OK(AddOffsets<O>(a, &first, &last));
    ArrayDataPtr child = Child(a, 0);
    if (!child) return Fail(Error::InvalidArgument("list array without values"));
    return VisitArray(*child->Slice(first, last - first), depth + 1);
  }

  // Cuts run ends to the logical rows [begin, end) and makes them relative to begin. Run ends {3,
  // 5, 9} cut to [4, 7) start at run 1, keep two runs and become {1, 3}. The caller takes the
  // values of the same runs through first_run and runs.
  template <typename R>
  Result<ArrayDataPtr> SliceRunEnds(const ArrayData& run_ends, int64_t begin, int64_t end,
                                    int64_t* first_run, int64_t* runs) {
    const uint8_t* p = run_ends.buffers[1]->data();
    const int64_t n = run_ends.length;
    auto at = [&](int64_t i) {
      return static_cast<int64_t>(bit_util::LoadUnaligned<R>(p, run_ends.offset + i));
    };
    // Run ends increase strictly, which is what permits the binary search.
    int64_t lo = 0, hi = n;  // first run whose end is > begin
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (at(mid) > begin)
        hi = mid;
      else
        lo = mid + 1;
    }
    // Takes the run holding begin, then goes on while the last run taken ends before end. The
    // first run is taken unconditionally, so an empty range has to be reset to no runs afterwards.
    int64_t count = 0;
    while (lo + count < n && (count == 0 || at(lo + count - 1) < end)) ++count;
    if (begin == end) count = 0;
    ARROW_ASSIGN_OR_RETURN(auto out, Buffer::Allocate(count * static_cast<int64_t>(sizeof(R))));
    for (int64_t i = 0; i < count; ++i) {
      // The last run may reach past the slice; min() cuts it so that the final run end equals the
      // slice length.
      bit_util::StoreUnaligned<R>(out->mutable_data(), i,
                                  static_cast<R>(std::min(at(lo + i), end) - begin));
    }
    *first_run = lo;
    *runs = count;
    return ArrayData::Make(run_ends.type, count, {nullptr, std::move(out)}, 0);
  }

  Result<void> AddRunEndEncoded(const ArrayData& a, int depth) {
    if (a.children.size() != 2)
      return Fail(Error::InvalidArgument("run-end array needs 2 children"));
    // Unsliced arrays need no rewriting, so both children go out as they are. A run-end encoded
    // array has no buffers of its own, only its node.
    if (a.offset == 0) {
      ARROW_RETURN_NOT_OK(VisitArray(*a.children[0], depth + 1));
      return VisitArray(*a.children[1], depth + 1);
    }
    // A slice: rewrite the run ends relative to the slice.
    const ArrayData& run_ends = *a.children[0];
    int64_t first = 0, runs = 0;
    ArrayDataPtr sliced;
    switch (run_ends.type->id()) {
      case TypeId::kInt16: {
        ARROW_ASSIGN_OR_RETURN(
            sliced, SliceRunEnds<int16_t>(run_ends, a.offset, a.offset + a.length, &first, &runs));
        break;
      }
      case TypeId::kInt32: {
        ARROW_ASSIGN_OR_RETURN(
            sliced, SliceRunEnds<int32_t>(run_ends, a.offset, a.offset + a.length, &first, &runs));
        break;
      }
      default: {
        ARROW_ASSIGN_OR_RETURN(
            sliced, SliceRunEnds<int64_t>(run_ends, a.offset, a.offset + a.length, &first, &runs));
        break;
      }
    }
    // Run ends precede values, matching the child order of the type. Both hold the same number of
    // runs, which is what the values slice ensures.
    ARROW_RETURN_NOT_OK(VisitArray(*sliced, depth + 1));
    return VisitArray(*a.children[1]->Slice(first, runs), depth + 1);
  }

  const WriteOptions& options_;
  // The nodes and buffer descriptors of a small batch fit in place; a larger
  // one continues on the heap.
  alignas(16) std::byte inline_[768];
  // Declared after its storage and before the vectors that allocate from it, so it is destroyed
  // after them. Memory given up when a vector grows is not reused, which makes reserving ahead
  // worthwhile.
  std::pmr::monotonic_buffer_resource arena_{inline_, sizeof(inline_)};
  std::pmr::vector<fb::FieldNode> nodes_{&arena_};
  std::pmr::vector<fb::Buffer> buffers_{&arena_};
  std::vector<int64_t> variadic_counts_;
  EncodedBody body_;
};

// The flatbuffer is copied out because the builder's memory may lie on the caller's stack.
Result<BufferPtr> FinishMessage(flatbuffers::FlatBufferBuilder& fbb, const WriteOptions& options,
                                fb::MessageHeader header_type, flatbuffers::Offset<void> header,
                                int64_t body_length) {
  auto message = fb::CreateMessage(fbb, static_cast<fb::MetadataVersion>(options.metadata_version),
                                   header_type, header, body_length, 0);
  fbb.Finish(message);
  return Buffer::CopyOf(fbb.GetBufferPointer(), static_cast<int64_t>(fbb.GetSize()));
}

// Emits the dictionary messages a column needs, depth-first, nested
// dictionaries before the dictionary whose values refer to them.
class DictionaryEmitter {
 public:
  DictionaryEmitter(DictionaryTracker* tracker, const WriteOptions& options,
                    std::vector<EncodedMessage>* out)
      : tracker_(tracker), options_(options), out_(out) {}

  Result<void> Visit(const ArrayData& a, const DataType& type, int depth) {
    if (depth > internal::kMaxTypeDepth) return Fail(Error::Ipc("type nesting too deep"));
    if (type.id() == TypeId::kDictionary) {
      // The id is taken before descending, so a dictionary has a lower number than those nested in
      // it although its message is sent later. One emitter must visit the columns in schema order
      // for these ids to match the ones in the schema message.
      const int64_t id = next_id_++;
      if (!a.dictionary) return Fail(Error::InvalidArgument("dictionary array without dictionary"));
      const ArrayData& dict = *a.dictionary;
      const DataType& value_type = *type.value_type();
      const bool nested = internal::CountDictionaries(value_type) > 0;
      for (size_t i = 0; i < value_type.fields().size() && i < dict.children.size(); ++i) {
        ARROW_RETURN_NOT_OK(
            Visit(*dict.children[i], *value_type.field(static_cast<int>(i))->type(), depth + 1));
      }
      return MaybeSend(id, a.dictionary, nested);
    }
    const auto& fields = type.fields();
    for (size_t i = 0; i < fields.size() && i < a.children.size(); ++i) {
      ARROW_RETURN_NOT_OK(Visit(*a.children[i], *fields[i]->type(), depth + 1));
    }
    return Ok();
  }

 private:
  // Sends nothing, a delta or the full dictionary, judged against the one last sent under this id.
  // Going from {a, b} to {a, b, c} sends only {c} as a delta; going to {a, x} is a replacement,
  // which the tracker must allow.
  Result<void> MaybeSend(int64_t id, const ArrayDataPtr& dict, bool has_nested) {
    ArrayDataPtr last = tracker_->last_sent(id);
    // The same object again is the common case across batches and skips comparing the values.
    if (last == dict) return Ok();
    bool delta = false;
    ArrayDataPtr to_send = dict;
    if (last && last->length <= dict->length) {
      const bool prefix = MakeArray(dict->Slice(0, last->length))->Equals(*MakeArray(last));
      if (prefix && last->length == dict->length) {
        // Equal contents in a new object are remembered, so that the next batch with this object
        // passes the pointer check above.
        tracker_->set_last_sent(id, dict);
        return Ok();
      }
      // A grown dictionary with nested dictionaries is sent in full, as a replacement, rather than
      // as a delta.
      if (prefix && !has_nested) {
        delta = true;
        to_send = dict->Slice(last->length, dict->length - last->length);
      }
    }
    if (last && !delta && !tracker_->allow_replacement()) {
      return Fail(Error::InvalidArgument("dictionary replacement is not allowed (id " +
                                         std::to_string(id) + ")"));
    }
    BodyBuilder body(options_);
    body.Reserve(*to_send->type);
    ARROW_RETURN_NOT_OK(body.VisitArray(*to_send, 0));
    MessageBuilder builder(body.MetadataSizeHint());
    flatbuffers::FlatBufferBuilder& fbb = builder.fbb();
    auto data = body.Build(fbb, to_send->length);
    auto batch = fb::CreateDictionaryBatch(fbb, id, data, delta);
    ARROW_ASSIGN_OR_RETURN(auto metadata, FinishMessage(fbb, options_, fb::MessageHeader::DictionaryBatch,
                                                        batch.Union(), body.body_length()));
    out_->push_back(EncodedMessage{std::move(metadata), body.TakeBody()});
    // Records the whole dictionary even after a delta, because that is what the reader now holds
    // and what the next one must extend.
    tracker_->set_last_sent(id, dict);
    return Ok();
  }

  DictionaryTracker* tracker_;
  const WriteOptions& options_;
  std::vector<EncodedMessage>* out_;
  int64_t next_id_ = 0;
};

}  // namespace

ArrayDataPtr DictionaryTracker::last_sent(int64_t id) const {
  auto it = sent_.find(id);
  return it == sent_.end() ? nullptr : it->second;
}

Result<EncodedMessage> EncodeSchema(const Schema& schema, DictionaryTracker* tracker,
                                    const WriteOptions& options) {
  MessageBuilder builder(256 + 128 * schema.fields().size());
  flatbuffers::FlatBufferBuilder& fbb = builder.fbb();
  ARROW_ASSIGN_OR_RETURN(auto table, internal::BuildSchema(fbb, schema));
  ARROW_ASSIGN_OR_RETURN(auto metadata,
                         FinishMessage(fbb, options, fb::MessageHeader::Schema, table.Union(), 0));
  if (tracker != nullptr) {
    // Counts in the same way as the ids are numbered, so valid ids run from 0 to n - 1.
    int64_t n = 0;
    for (const FieldPtr& f : schema.fields()) n += internal::CountDictionaries(*f->type());
    tracker->set_num_ids(n);
  }
  return EncodedMessage{std::move(metadata), EncodedBody{}};
}

Result<EncodedBatch> EncodeRecordBatch(const RecordBatch& batch, DictionaryTracker* tracker,
                                       const WriteOptions& options) {
  EncodedBatch out;
  const Schema& schema = *batch.schema();
  // Without a tracker no dictionary messages are produced, and dictionary columns contribute only
  // their indices.
  if (tracker != nullptr) {
    DictionaryEmitter emitter(tracker, options, &out.dictionaries);
    for (int i = 0; i < batch.num_columns(); ++i) {
      ARROW_RETURN_NOT_OK(emitter.Visit(*batch.column(i)->data(), *schema.field(i)->type(), 0));
    }
  }
  BodyBuilder body(options);
  for (const FieldPtr& field : schema.fields()) body.Reserve(*field->type());
  for (int i = 0; i < batch.num_columns(); ++i) {
    ARROW_RETURN_NOT_OK(body.VisitArray(*batch.column(i)->data(), 0));
  }
  MessageBuilder builder(body.MetadataSizeHint());
  flatbuffers::FlatBufferBuilder& fbb = builder.fbb();
  auto table = body.Build(fbb, batch.num_rows());
  ARROW_ASSIGN_OR_RETURN(
      out.record_batch.metadata,
      FinishMessage(fbb, options, fb::MessageHeader::RecordBatch, table.Union(), body.body_length()));
  // Taken only after the metadata has been built, since Build and body_length describe this same
  // body.
  out.record_batch.body = body.TakeBody();
  return out;
}

const uint8_t* ZeroPadding() { return kZeros; }

// Rounds prefix and flatbuffer together, so that the body starts on an aligned position, and
// returns the size without the prefix. For 300 bytes, an 8-byte prefix and alignment 64, 308
// becomes 320 and the result is 312. Alignments under 8 count as 8.
int64_t PaddedMetadataSize(int64_t flatbuffer_size, const WriteOptions& options) {
  const int64_t prefix = options.legacy_framing ? 4 : 8;
  return RoundUp(flatbuffer_size + prefix, std::max<int64_t>(options.alignment, 8)) - prefix;
}

namespace {

// The pieces of one framed message: held in place for the few pieces of a
// small message, on the heap past that.
class Gather {
 public:
  void Add(const uint8_t* data, size_t size) {
    if (count_ < inline_.size()) {
      inline_[count_++] = {data, size};
      return;
    }
    // The 17th piece copies the first 16 over to keep the order; from then on the heap list is the
    // complete one.
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
    heap_.emplace_back(data, size);
  }
  // Long runs repeat the same zero block: 5000 bytes become pieces of 4096 and 904.
  void AddZeros(int64_t n) {
    while (n > 0) {
      const int64_t chunk = std::min<int64_t>(n, sizeof(kZeros));
      Add(kZeros, static_cast<size_t>(chunk));
      n -= chunk;
    }
  }
  // The span points into this object, so it is valid only until the next Add and while the object
  // lives.
  std::span<const std::span<const uint8_t>> pieces() const {
    if (!heap_.empty()) return heap_;
    return {inline_.data(), count_};
  }

 private:
  std::array<std::span<const uint8_t>, 16> inline_;
  size_t count_ = 0;
  std::vector<std::span<const uint8_t>> heap_;
};

}  // namespace

// Fallback that writes piece by piece and stops at the first error, by which time earlier pieces
// have already gone out.
Result<void> OutputStream::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  for (std::span<const uint8_t> piece : pieces) {
    ARROW_RETURN_NOT_OK(Write(piece.data(), static_cast<int64_t>(piece.size())));
  }
  return Ok();
}

Result<void> WriteFramedMessage(const uint8_t* metadata, int64_t metadata_size, const EncodedBody& body,
                                const WriteOptions& options, OutputStream* out) {
  const int64_t padded = PaddedMetadataSize(metadata_size, options);
  if (padded > std::numeric_limits<int32_t>::max()) {
    return Fail(Error::Ipc("IPC message metadata of " + std::to_string(metadata_size) +
                           " bytes exceeds the 32-bit size field"));
  }
  uint8_t prefix[8];
  int64_t prefix_size = 0;
  if (!options.legacy_framing) {
    const uint32_t marker = kContinuationMarker;
    std::memcpy(prefix, &marker, 4);
    prefix_size = 4;
  }
  // The size field counts the flatbuffer and its padding but not the prefix itself.
  const int32_t size32 = static_cast<int32_t>(padded);
  std::memcpy(prefix + prefix_size, &size32, 4);
  prefix_size += 4;
  // The whole message as one gather: a stream that can send it in one call
  // sends it in one call.
  Gather gather;
  gather.Add(prefix, static_cast<size_t>(prefix_size));
  gather.Add(metadata, static_cast<size_t>(metadata_size));
  gather.AddZeros(padded - metadata_size);
  // Tracks how much of the body is covered. A 10-byte piece followed by one at offset 64 leaves a
  // gap of 54 zero bytes, and the padding after the last piece is added below.
  int64_t position = 0;
  for (const BodyPiece& piece : body.pieces) {
    gather.AddZeros(piece.offset - position);
    if (piece.length > 0) gather.Add(piece.data, static_cast<size_t>(piece.length));
    position = piece.offset + piece.length;
  }
  gather.AddZeros(body.length - position);
  return out->WriteGather(gather.pieces());
}

}  // namespace arrow::ipc
