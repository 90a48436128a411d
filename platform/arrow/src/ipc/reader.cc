/*
 * Turns IPC messages into in-memory schemas, record batches and dictionaries. ReadSchema has to
 * run first: it fills the memo's field list, through which the later messages find their
 * dictionaries. ReadRecordBatch and ReadDictionary each set up a BatchDecoder over one message,
 * which walks the type tree and takes field nodes and buffers from flat lists by means of
 * forward-moving cursors. The message stores no links between a node and its buffers, so reading
 * one entry too many or too few would shift whatever follows. Dictionaries a batch refers to must
 * already be in the memo, unless the column is entirely null.
 */
#include <cstring>
#include <limits>

#include "arrow/bit_util.h"
#include "arrow/builder.h"
#include "arrow/ipc/reader.h"
#include "arrow/validate.h"
#include "ipc/schema_codec.h"

namespace arrow::ipc {

namespace {

std::string Str(int64_t v) { return std::to_string(v); }

// Whether the layout of `id` has a buffer with at least one bit for every
// slot (the bodiless ones: Null, Struct, FixedSizeList, RunEndEncoded).
bool HasBufferPerSlot(TypeId id) {
  switch (id) {
    case TypeId::kNull:
    case TypeId::kStruct:
    case TypeId::kFixedSizeList:
    case TypeId::kRunEndEncoded: return false;
    default: return true;
  }
}

// Reads the arrays of one RecordBatch table: consumes its field nodes and
// buffer descriptors in the order of the type tree.
class BatchDecoder {
 public:
  // Body and memo are held by reference and must outlive the decoder. first_dictionary is the
  // position in memo.fields() of the first dictionary the decoded tree can contain.
  BatchDecoder(const BufferPtr& body, const fb::RecordBatch* batch, const DictionaryMemo& memo,
               fb::MetadataVersion version, size_t first_dictionary)
      : body_(body), batch_(batch), memo_(memo), version_(version), next_dictionary_(first_dictionary) {}

  // Call before ReadArray, which takes buffer bytes as they stand and would read compressed ones
  // as values.
  Result<void> CheckHeader() {
    if (batch_->compression() != nullptr) {
      return Fail(Error::NotYetImplemented("compressed IPC bodies are not supported"));
    }
    if (batch_->length() < 0) return Fail(Error::Ipc("negative record batch length"));
    return Ok();
  }

  // Walks the tree in pre-order: the array's own node, its own buffers, then its children by
  // recursion. The depth limit bounds the stack. After a failure the cursors stay where they
  // stopped, so the decoder cannot be used again.
  Result<ArrayDataPtr> ReadArray(const DataTypePtr& type, int depth) {
    if (depth > internal::kMaxTypeDepth) return Fail(Error::Ipc("type nesting too deep"));
    ARROW_ASSIGN_OR_RETURN(const fb::FieldNode node, NextNode());
    const int64_t length = node.length();
    const int64_t null_count = node.null_count();
    if (length < 0 || null_count < 0 || null_count > length) {
      return Fail(Error::Ipc("invalid field node (length " + Str(length) + ", null count " +
                             Str(null_count) + ")"));
    }
    // Every layout with a buffer per slot needs at least one bit of body per
    // row; a longer node cannot describe its body, whatever its buffers say.
    const int64_t body_size = body_ ? body_->size() : 0;
    // The division rounds down, making this a coarse bound: with a 1-byte body 15 rows pass (15 /
    // 8 = 1) and 16 fail. Rounding up by adding 7 first could overflow for a huge length.
    if (HasBufferPerSlot(type->id()) && length / 8 > body_size) {
      return Fail(Error::Ipc("field node of " + Str(length) + " rows for a " + type->ToString() +
                             " column in a message body of " + Str(body_size) + " bytes"));
    }
    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = length;
    data->null_count = null_count;
    auto& buffers = data->buffers;
    const TypeId id = type->id();
    buffers.reserve(static_cast<size_t>(LayoutBufferCount(id)));
    switch (id) {
      // A null array has no buffers, so its count is set to the length whatever the node says.
      case TypeId::kNull: data->null_count = length; break;
      case TypeId::kBinary:
      case TypeId::kUtf8:
      case TypeId::kLargeBinary:
      case TypeId::kLargeUtf8:
      case TypeId::kListView:
      case TypeId::kLargeListView:
        ARROW_RETURN_NOT_OK(Validity(data.get()));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), 2));
        break;
      case TypeId::kBinaryView:
      case TypeId::kUtf8View: {
        ARROW_RETURN_NOT_OK(Validity(data.get()));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), 1));
        // A view array has as many data buffers as it needs, so their number comes from a separate
        // list with one entry per view array, in tree order.
        const auto* counts = batch_->variadic_buffer_counts();
        if (counts == nullptr || next_variadic_ >= counts->size()) {
          return Fail(Error::Ipc("missing variadic buffer count for a view array"));
        }
        const int64_t n = LoadScalar(counts, static_cast<flatbuffers::uoffset_t>(next_variadic_++));
        const auto* descriptors = batch_->buffers();
        // NextBuffer checks before it advances, so next_buffer_ never passes the size and the
        // unsigned subtraction cannot wrap. With 5 descriptors and 3 read, n may be at most 2.
        const int64_t remaining =
            descriptors == nullptr ? 0 : static_cast<int64_t>(descriptors->size() - next_buffer_);
        if (n < 0 || n > remaining) return Fail(Error::Ipc("invalid variadic buffer count"));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), static_cast<int>(n)));
        break;
      }
      case TypeId::kList:
      case TypeId::kLargeList:
      case TypeId::kMap:
        ARROW_RETURN_NOT_OK(Validity(data.get()));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), 1));
        break;
      case TypeId::kFixedSizeList:
      case TypeId::kStruct: ARROW_RETURN_NOT_OK(Validity(data.get())); break;
      case TypeId::kSparseUnion:
      case TypeId::kDenseUnion:
        // Before V5 a union had a validity buffer in front. It is read and dropped, since
        // otherwise it would be taken for the type ids.
        if (version_ < fb::MetadataVersion::V5) {
          ARROW_ASSIGN_OR_RETURN(auto ignored, NextBuffer());
          (void)ignored;
        }
        data->null_count = 0;
        // Dense unions store type ids and offsets, sparse ones type ids alone.
        ARROW_RETURN_NOT_OK(Buffers(data.get(), id == TypeId::kDenseUnion ? 2 : 1));
        break;
      case TypeId::kRunEndEncoded: data->null_count = 0; break;
      case TypeId::kDictionary: {
        ARROW_RETURN_NOT_OK(Validity(data.get()));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), 1));
        // The memo lists dictionary fields in the order the schema parser met them, outer before
        // nested. This walk has the same order, so a running index is enough to find the id.
        const auto& fields = memo_.fields();
        if (next_dictionary_ >= fields.size()) {
          return Fail(Error::Ipc("dictionary field without a dictionary id"));
        }
        const int64_t dict_id = fields[next_dictionary_].id;
        // Dictionaries nested in the value type have memo entries too but do not occur in this
        // batch, so they are stepped over. For a dictionary of structs with two dictionary fields
        // the index moves by 3.
        next_dictionary_ += static_cast<size_t>(internal::CountDictionaries(*type));
        data->dictionary = memo_.Get(dict_id);
        // The condition also holds for a column of zero rows, which needs no dictionary either.
        if (!data->dictionary && null_count == length) {
          // Entirely null: the stream may send its first dictionary later.
          ARROW_ASSIGN_OR_RETURN(ArrayPtr empty, MakeEmptyArray(type->value_type()));
          data->dictionary = empty->data();
        }
        if (!data->dictionary) {
          return Fail(Error::Ipc("no dictionary with id " + Str(dict_id) + " has been read"));
        }
        break;
      }
      default:
        if (type->bit_width() <= 0) {
          return Fail(Error::NotYetImplemented("IPC decoding of " + type->ToString()));
        }
        ARROW_RETURN_NOT_OK(Validity(data.get()));
        ARROW_RETURN_NOT_OK(Buffers(data.get(), 1));
        break;
    }
    // The node of a dictionary array covers its indices; the values came in their own batch, so no
    // child nodes follow here.
    if (id != TypeId::kDictionary) {
      data->children.reserve(type->fields().size());
      for (const FieldPtr& child : type->fields()) {
        ARROW_ASSIGN_OR_RETURN(auto c, ReadArray(child->type(), depth + 1));
        data->children.push_back(std::move(c));
      }
    }
    return data;
  }

  // Every node and buffer must have been used.
  Result<void> CheckConsumed() const {
    const size_t nodes = batch_->nodes() == nullptr ? 0 : batch_->nodes()->size();
    const size_t buffers = batch_->buffers() == nullptr ? 0 : batch_->buffers()->size();
    // NextNode and NextBuffer catch lists that are too short; this catches those that are too
    // long, so it must run after the last ReadArray.
    if (next_node_ != nodes) {
      return Fail(Error::Ipc("record batch has " + Str(static_cast<int64_t>(nodes)) +
                             " field nodes, its schema needs " + Str(static_cast<int64_t>(next_node_))));
    }
    if (next_buffer_ != buffers) {
      return Fail(Error::Ipc("record batch has " + Str(static_cast<int64_t>(buffers)) +
                             " buffers, its schema needs " + Str(static_cast<int64_t>(next_buffer_))));
    }
    return Ok();
  }

 private:
  Result<fb::FieldNode> NextNode() {
    const auto* nodes = batch_->nodes();
    if (nodes == nullptr || next_node_ >= nodes->size()) {
      return Fail(Error::Ipc("record batch has fewer field nodes than its schema needs"));
    }
    return LoadElement(nodes, static_cast<flatbuffers::uoffset_t>(next_node_++));
  }

  Result<BufferPtr> NextBuffer() {
    const auto* descriptors = batch_->buffers();
    if (descriptors == nullptr || next_buffer_ >= descriptors->size()) {
      return Fail(Error::Ipc("record batch has fewer buffers than its schema needs"));
    }
    const fb::Buffer d = LoadElement(descriptors, static_cast<flatbuffers::uoffset_t>(next_buffer_++));
    const int64_t offset = d.offset();
    const int64_t length = d.length();
    const int64_t body_size = body_ ? body_->size() : 0;
    // Since offset is known not to exceed body_size, the subtraction stays non-negative, whereas
    // offset + length could overflow. In a body of 64 bytes, offset 56 with length 16 fails
    // because 16 > 8.
    if (offset < 0 || length < 0 || offset > body_size || length > body_size - offset) {
      return Fail(Error::Ipc("buffer (offset " + Str(offset) + ", length " + Str(length) +
                             ") outside the message body of " + Str(body_size) + " bytes"));
    }
    // This also covers a null body: its size counts as 0, so just an empty buffer gets this far,
    // and body_ is not dereferenced.
    if (length == 0) return BufferPtr();
    // The address is tested, not the offset, because the body itself may start at an unaligned
    // place.
    if (reinterpret_cast<uintptr_t>(body_->data() + offset) % 8 != 0) {
      // Misaligned in memory: copy into an aligned allocation.
      return Buffer::CopyOf(body_->data() + offset, length);
    }
    return body_->Slice(offset, length);
  }

  Result<void> Buffers(ArrayData* data, int n) {
    for (int i = 0; i < n; ++i) {
      ARROW_ASSIGN_OR_RETURN(auto b, NextBuffer());
      data->buffers.push_back(std::move(b));
    }
    return Ok();
  }

  // The descriptor is consumed even when there are no nulls, to keep the cursor in step. A null
  // pointer is then stored, so that the validity bitmap keeps its place at index 0 in buffers.
  Result<void> Validity(ArrayData* data) {
    ARROW_ASSIGN_OR_RETURN(auto bits, NextBuffer());
    if (data->null_count == 0) bits = nullptr;
    if (data->null_count > 0 && !bits) {
      return Fail(Error::Ipc("array with nulls but without a validity buffer"));
    }
    data->buffers.push_back(std::move(bits));
    return Ok();
  }

  const BufferPtr& body_;
  const fb::RecordBatch* batch_;
  const DictionaryMemo& memo_;
  fb::MetadataVersion version_;
  size_t next_dictionary_;
  // These cursors move independently and continue from one column to the next.
  size_t next_node_ = 0;
  size_t next_buffer_ = 0;
  size_t next_variadic_ = 0;
};

// The enum counts from zero, so V3 has the value 2 and the message adds 1.
Result<void> CheckVersion(fb::MetadataVersion version) {
  if (version < fb::MetadataVersion::V4) {
    return Fail(Error::NotYetImplemented("IPC metadata version " + Str(static_cast<int>(version) + 1) +
                                         " is not supported (V4 and V5 are)"));
  }
  return Ok();
}

}  // namespace

// The memo is cleared only once parsing has succeeded, so a bad schema message leaves it as it
// was. A message with another header type gives a null table, which ParseSchema rejects.
Result<SchemaPtr> ReadSchema(const MessageView& message, DictionaryMemo* memo) {
  const fb::Schema* schema = fb::GetMessage(message.metadata())->header_as_Schema();
  std::vector<internal::DictionaryField> dictionaries;
  ARROW_ASSIGN_OR_RETURN(auto parsed, internal::ParseSchema(schema, &dictionaries));
  memo->Clear();
  for (auto& d : dictionaries) {
    memo->mutable_fields()->push_back(DictionaryMemo::FieldEntry{d.id, std::move(d.value_type)});
  }
  return parsed;
}

Result<RecordBatchPtr> ReadRecordBatch(const MessageView& message, const BufferPtr& body,
                                       const SchemaPtr& schema, const DictionaryMemo& memo) {
  const fb::Message* table = fb::GetMessage(message.metadata());
  const fb::RecordBatch* batch = table->header_as_RecordBatch();
  const fb::MetadataVersion version = table->version();
  if (batch == nullptr) return Fail(Error::Ipc("missing record batch table"));
  ARROW_RETURN_NOT_OK(CheckVersion(version));
  // One decoder serves all columns, since their nodes and buffers lie one after another in the
  // same lists.
  BatchDecoder decoder(body, batch, memo, version, 0);
  ARROW_RETURN_NOT_OK(decoder.CheckHeader());
  std::vector<ArrayPtr> columns;
  columns.reserve(schema->fields().size());
  ValidateOptions options;
  options.check_dictionary_values = false;  // validated when they were read
  for (const FieldPtr& f : schema->fields()) {
    ARROW_ASSIGN_OR_RETURN(auto data, decoder.ReadArray(f->type(), 0));
    if (data->length != batch->length()) {
      return Fail(Error::Ipc("column " + f->name() + " has " + Str(data->length) +
                             " rows, the record batch " + Str(batch->length())));
    }
    // Validation comes before MakeArray, so the decoded buffers are checked before an array is
    // built on them. The error keeps its kind and gains the column name.
    if (auto valid = ValidateFull(*data, options); !valid) {
      return Fail(Error(valid.error().kind(), "column " + f->name() + ": " + valid.error().message()));
    }
    columns.push_back(MakeArray(std::move(data)));
  }
  ARROW_RETURN_NOT_OK(decoder.CheckConsumed());
  return RecordBatch::Make(schema, batch->length(), std::move(columns));
}

Result<void> ReadDictionary(const MessageView& message, const BufferPtr& body,
                            const SchemaPtr& schema, DictionaryMemo* memo) {
  const fb::Message* table = fb::GetMessage(message.metadata());
  const fb::DictionaryBatch* batch = table->header_as_DictionaryBatch();
  const fb::MetadataVersion version = table->version();
  if (batch == nullptr) return Fail(Error::Ipc("missing dictionary batch table"));
  ARROW_RETURN_NOT_OK(CheckVersion(version));
  const int64_t id = batch->id();
  const auto& fields = memo->fields();
  size_t index = fields.size();
  // The first entry with the id wins; an index equal to the size means that none was found.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].id == id) {
      index = i;
      break;
    }
  }
  if (index == fields.size()) {
    return Fail(Error::Ipc("dictionary batch for unknown dictionary id " + Str(id)));
  }
  const fb::RecordBatch* data = batch->data();
  if (data == nullptr) return Fail(Error::Ipc("dictionary batch without data"));
  // Entries for dictionaries nested in the values directly follow this one, so for entry 2 the
  // search starts at 3.
  BatchDecoder decoder(body, data, *memo, version, index + 1);
  ARROW_RETURN_NOT_OK(decoder.CheckHeader());
  const DataTypePtr value_type = fields[index].value_type;
  ARROW_ASSIGN_OR_RETURN(auto values, decoder.ReadArray(value_type, 0));
  ARROW_RETURN_NOT_OK(decoder.CheckConsumed());
  if (values->length != data->length()) {
    return Fail(Error::Ipc("dictionary length " + Str(values->length) +
                           " does not match its batch length " + Str(data->length())));
  }
  // Values are checked before they enter the memo, which is what lets ReadRecordBatch skip them.
  ARROW_RETURN_NOT_OK(ValidateFull(*values));
  (void)schema;
  if (batch->is_delta()) return memo->Append(id, *values);
  return memo->Set(id, std::move(values));
}

}  // namespace arrow::ipc
