#include "tazu_rpc/wire/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <flatbuffers/flatbuffers.h>

#include "arrow/array.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/writer.h"
#include "tazu_rpc/wire/repack.h"
#include "wire/schema_caches.h"

namespace tazu_rpc::wire {

using errors::Fail;

namespace fb = arrow::ipc::fb;

namespace {

// The sink as the Arrow framing's output: an I/O failure becomes an Arrow
// I/O error whose text holds the I/O error's.
class SinkStream final : public arrow::ipc::OutputStream {
 public:
  explicit SinkStream(ByteSink& sink) : sink_(sink) {}
  arrow::Result<void> Write(const uint8_t* data, int64_t size) override {
    return FromIo(WriteAll(sink_, {data, static_cast<size_t>(size)}));
  }
  arrow::Result<void> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    return FromIo(sink_.WriteGather(pieces));
  }

 private:
  static arrow::Result<void> FromIo(std::expected<void, io::IoError> r) {
    if (!r) return arrow::Fail(arrow::Error::Io(r.error().ToString()));
    return arrow::Ok();
  }

  ByteSink& sink_;
};

// The Schema messages this thread encoded last, by schema object. Most
// streams are answers of a handful of fixed schemas (the unary answer, the
// empty schema of errors, the schema of a result read turn after turn), and
// encoding the same schema again for every answer is a good share of a
// small call. A schema is immutable and an entry holds it, so the same
// address names the same schema for as long as it is cached. Encoding a
// schema into a fresh tracker only registers its dictionary count, which is
// kept with the message.
class SchemaMessageCache {
 public:
  Result<arrow::BufferPtr> Encode(const arrow::SchemaPtr& schema, arrow::ipc::DictionaryTracker& tracker,
                                  const arrow::ipc::WriteOptions& options) {
    for (const Entry& entry : entries_) {
      if (entry.schema == schema) {
        tracker.set_num_ids(entry.num_ids);
        return entry.metadata;
      }
    }
    TAZU_ASSIGN_OR_RETURN(auto message, arrow::ipc::EncodeSchema(*schema, &tracker, options));
    entries_[next_] = Entry{schema, message.metadata, tracker.num_ids()};
    next_ = (next_ + 1) % entries_.size();
    return std::move(message.metadata);
  }

  void Clear() {
    entries_ = {};
    next_ = 0;
  }

 private:
  struct Entry {
    arrow::SchemaPtr schema;
    arrow::BufferPtr metadata;
    int64_t num_ids = 0;
  };
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
};

// The Schema message of `schema` under the writer's fixed options.
SchemaMessageCache& ThreadSchemaMessageCache() {
  thread_local SchemaMessageCache cache;
  return cache;
}

Result<arrow::BufferPtr> EncodeSchemaMessage(const arrow::SchemaPtr& schema,
                                             arrow::ipc::DictionaryTracker& tracker,
                                             const arrow::ipc::WriteOptions& options) {
  return ThreadSchemaMessageCache().Encode(schema, tracker, options);
}

Result<void> FromIo(std::expected<void, io::IoError> r) {
  if (!r) return Fail(RpcError::FromIo(r.error()));
  return {};
}

// The writer over the Arrow encoder; the direct large-binary path builds its
// Message here, by hand.
class StreamWriter final : public IpcStreamWriter {
 public:
  StreamWriter(ByteSink& sink, arrow::SchemaPtr schema) : sink_(sink), schema_(std::move(schema)) {}
  ~StreamWriter() override {
    if (!finished_) (void)Finish();
  }

  Result<void> Start();
  Result<void> WriteBatch(const arrow::RecordBatch& batch, const MetadataMap* custom_metadata) override;
  Result<void> Flush() override { return FromIo(sink_.Flush()); }
  Result<void> Finish() override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  bool finished() const override { return finished_; }

 private:
  Result<bool> TryDirectLargeBinary(const arrow::RecordBatch& batch, const MetadataMap* metadata);

  arrow::ipc::DictionaryTracker tracker_{true};
  flatbuffers::FlatBufferBuilder builder_{1024};
  std::unique_ptr<RecordBatchRepacker> repacker_;  // made on the first batch with metadata
  arrow::ipc::WriteOptions options_;
  ByteSink& sink_;
  arrow::SchemaPtr schema_;
  bool finished_ = false;
};

Result<void> StreamWriter::Start() {
  TAZU_ASSIGN_OR_RETURN(arrow::BufferPtr metadata, EncodeSchemaMessage(schema_, tracker_, options_));
  SinkStream out(sink_);
  TAZU_RETURN_NOT_OK(arrow::ipc::WriteFramedMessage(metadata->data(), metadata->size(),
                                                    arrow::ipc::EncodedBody{}, options_, &out));
  return {};
}

Result<void> StreamWriter::WriteBatch(const arrow::RecordBatch& batch,
                                      const MetadataMap* custom_metadata) {
  if (finished_) return Fail("IOError", "writer already finished");
  TAZU_ASSIGN_OR_RETURN(bool direct, TryDirectLargeBinary(batch, custom_metadata));
  if (direct) return {};
  TAZU_ASSIGN_OR_RETURN(auto encoded, arrow::ipc::EncodeRecordBatch(batch, &tracker_, options_));
  SinkStream out(sink_);
  for (const auto& dictionary : encoded.dictionaries) {
    TAZU_RETURN_NOT_OK(arrow::ipc::WriteFramedMessage(dictionary, options_, &out));
  }
  const auto& message = encoded.record_batch;
  if (custom_metadata != nullptr && !custom_metadata->empty()) {
    if (!repacker_) repacker_ = RecordBatchRepacker::Make();
    TAZU_ASSIGN_OR_RETURN(
        std::span<const uint8_t> repacked,
        repacker_->Repack({message.metadata->data(), static_cast<size_t>(message.metadata->size())},
                          *custom_metadata));
    TAZU_RETURN_NOT_OK(arrow::ipc::WriteFramedMessage(
        repacked.data(), static_cast<int64_t>(repacked.size()), message.body, options_, &out));
    return {};
  }
  TAZU_RETURN_NOT_OK(arrow::ipc::WriteFramedMessage(message, options_, &out));
  return {};
}

Result<bool> StreamWriter::TryDirectLargeBinary(const arrow::RecordBatch& batch,
                                                const MetadataMap* metadata) {
  if (batch.num_rows() != 1 || batch.num_columns() != 1) return false;
  if (batch.schema()->field(0)->type()->id() != arrow::TypeId::kLargeBinary) return false;
  const arrow::ArrayPtr& column = batch.column(0);
  if (column->type_id() != arrow::TypeId::kLargeBinary || column->length() != 1) return false;
  if (!column->IsValid(0)) return false;
  const arrow::LargeBinaryArray values(*column);
  const std::string_view value = values.GetView(0);
  const uint64_t n = value.size();

  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail("ValueError", "large_binary value exceeds i64 offsets");
  }
  const int64_t pad = static_cast<int64_t>((64 - n % 64) % 64);
  int64_t body_length;
  if (__builtin_add_overflow(static_cast<int64_t>(n), int64_t{128} + pad, &body_length)) {
    return Fail("ValueError", "large_binary IPC body exceeds i64 length");
  }

  builder_.Clear();
  const fb::FieldNode node(1, 0);
  const fb::Buffer buffers[3] = {fb::Buffer(0, 1), fb::Buffer(64, 16),
                                 fb::Buffer(128, static_cast<int64_t>(n))};
  auto nodes_vec = builder_.CreateVectorOfStructs(&node, 1);
  auto buffers_vec = builder_.CreateVectorOfStructs(buffers, 3);
  auto record_batch = fb::CreateRecordBatch(builder_, 1, nodes_vec, buffers_vec);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> custom = 0;
  if (metadata != nullptr && !metadata->empty()) {
    std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
    entries.reserve(metadata->size());
    for (const auto& [k, v] : *metadata) {
      auto key = builder_.CreateString(k);
      auto val = builder_.CreateString(v);
      entries.push_back(fb::CreateKeyValue(builder_, key, val));
    }
    custom = builder_.CreateVector(entries);
  }
  auto message = fb::CreateMessage(builder_, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                                   record_batch.Union(), body_length, custom);
  builder_.Finish(message);

  // The body: validity byte and offsets in a 128-byte head, then the value
  // from the array's memory; the framing adds the padding.
  uint8_t head[128] = {};
  head[0] = 0xFF;  // all eight validity bits set
  const int64_t end_offset = static_cast<int64_t>(n);
  std::memcpy(head + 72, &end_offset, 8);
  arrow::ipc::EncodedBody body;
  body.pieces.push_back({nullptr, head, 0, 128});
  body.pieces.push_back(
      {nullptr, reinterpret_cast<const uint8_t*>(value.data()), 128, static_cast<int64_t>(n)});
  body.length = body_length;
  SinkStream out(sink_);
  TAZU_RETURN_NOT_OK(arrow::ipc::WriteFramedMessage(
      builder_.GetBufferPointer(), static_cast<int64_t>(builder_.GetSize()), body, options_, &out));
  return true;
}

Result<void> StreamWriter::Finish() {
  if (finished_) return {};
  static const uint8_t kEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  TAZU_RETURN_NOT_OK(FromIo(WriteAll(sink_, kEndOfStream)));
  TAZU_RETURN_NOT_OK(FromIo(sink_.Flush()));
  finished_ = true;
  return {};
}

}  // namespace

void clear_encoded_schemas() { ThreadSchemaMessageCache().Clear(); }

Result<std::unique_ptr<IpcStreamWriter>> IpcStreamWriter::Open(ByteSink& sink, arrow::SchemaPtr schema) {
  auto writer = std::make_unique<StreamWriter>(sink, std::move(schema));
  TAZU_RETURN_NOT_OK(writer->Start());
  return std::unique_ptr<IpcStreamWriter>(std::move(writer));
}

Result<arrow::RecordBatchPtr> EmptyBatch(const arrow::SchemaPtr& schema) {
  TAZU_ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::MakeEmpty(schema));
  return batch;
}

Result<std::vector<uint8_t>> WriteOneBatchAs(const arrow::RecordBatch& batch,
                                             const arrow::SchemaPtr& schema,
                                             const MetadataMap* custom_metadata) {
  VectorSink sink;
  // A large batch is written into one reservation (its buffers and some
  // room for metadata and padding): growing into hundreds of MiB would copy
  // the stream over and over.
  int64_t buffers = 0;
  for (int i = 0; i < batch.num_columns(); ++i)
    buffers += arrow::TotalBufferSize(*batch.column(i)->data());
  if (buffers >= (int64_t{8} << 20))
    sink.Reserve(static_cast<size_t>(buffers) + (size_t{64} << 10));
  {
    TAZU_ASSIGN_OR_RETURN(auto writer, IpcStreamWriter::Open(sink, schema));
    TAZU_RETURN_NOT_OK(writer->WriteBatch(batch, custom_metadata));
    TAZU_RETURN_NOT_OK(writer->Finish());
  }
  return sink.Take();
}

namespace {

// Shorter stretches are copied even when they lie in the batch: a piece per
// small buffer costs more than the copy.
constexpr size_t kReferencedPieceMin = 4096;

void AddBufferRanges(const arrow::ArrayData& data,
                     std::vector<std::pair<const uint8_t*, const uint8_t*>>& ranges) {
  for (const arrow::BufferPtr& buffer : data.buffers) {
    if (buffer && buffer->size() > 0)
      ranges.emplace_back(buffer->data(), buffer->data() + buffer->size());
  }
  for (const arrow::ArrayDataPtr& child : data.children) {
    if (child) AddBufferRanges(*child, ranges);
  }
  if (data.dictionary) AddBufferRanges(*data.dictionary, ranges);
}

// Records what the writer writes: stretches inside the batch's buffers as
// references, everything else as a copy.
class GatherSink final : public ByteSink {
 public:
  explicit GatherSink(const arrow::RecordBatch& batch) {
    for (int i = 0; i < batch.num_columns(); ++i)
      AddBufferRanges(*batch.column(i)->data(), ranges_);
    std::ranges::sort(ranges_);
  }

  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override {
    Add(bytes);
    return bytes.size();
  }
  std::expected<void, io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    for (std::span<const uint8_t> piece : pieces) Add(piece);
    return {};
  }

  // The pieces, in order, into `owned` for the copied ones.
  std::vector<std::span<const uint8_t>> Finish(const std::vector<uint8_t>& owned) const {
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve(pieces_.size());
    for (const Piece& piece : pieces_) {
      pieces.push_back(piece.referenced.data() != nullptr
                           ? piece.referenced
                           : std::span<const uint8_t>(owned.data() + piece.offset, piece.length));
    }
    return pieces;
  }
  std::vector<uint8_t>& owned() { return owned_; }
  uint64_t size() const { return size_; }

 private:
  struct Piece {
    std::span<const uint8_t> referenced;  // empty: a copy in owned_
    size_t offset = 0;
    size_t length = 0;
  };

  bool InBatch(std::span<const uint8_t> bytes) const {
    // The last range that begins at or before the bytes.
    auto after = std::ranges::upper_bound(ranges_, bytes.data(), std::less<>{},
                                          [](const auto& range) { return range.first; });
    if (after == ranges_.begin()) return false;
    const auto& range = *std::prev(after);
    return bytes.data() + bytes.size() <= range.second;
  }

  void Add(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    if (bytes.size() >= kReferencedPieceMin && InBatch(bytes)) {
      pieces_.push_back(Piece{.referenced = bytes});
      return;
    }
    if (pieces_.empty() || pieces_.back().referenced.data() != nullptr) {
      pieces_.push_back(Piece{.referenced = {}, .offset = owned_.size()});
    }
    owned_.insert(owned_.end(), bytes.begin(), bytes.end());
    pieces_.back().length += bytes.size();
  }

  std::vector<std::pair<const uint8_t*, const uint8_t*>> ranges_;
  std::vector<Piece> pieces_;
  std::vector<uint8_t> owned_;
  uint64_t size_ = 0;
};

}  // namespace

GatheredBytes::GatheredBytes(std::vector<uint8_t> bytes)
    : owned_(std::move(bytes)), size_(owned_.size()) {
  if (!owned_.empty()) pieces_.emplace_back(owned_.data(), owned_.size());
}

std::vector<uint8_t> GatheredBytes::Join() const {
  std::vector<uint8_t> joined;
  joined.reserve(static_cast<size_t>(size_));
  for (std::span<const uint8_t> piece : pieces_)
    joined.insert(joined.end(), piece.begin(), piece.end());
  return joined;
}

Result<GatheredBytes> GatherOneBatchAs(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema,
                                       const MetadataMap* custom_metadata) {
  GatherSink sink(*batch);
  {
    TAZU_ASSIGN_OR_RETURN(auto writer, IpcStreamWriter::Open(sink, schema));
    TAZU_RETURN_NOT_OK(writer->WriteBatch(*batch, custom_metadata));
    TAZU_RETURN_NOT_OK(writer->Finish());
  }
  GatheredBytes gathered;
  gathered.referenced_ = batch;
  gathered.owned_ = std::move(sink.owned());
  gathered.pieces_ = sink.Finish(gathered.owned_);
  gathered.size_ = sink.size();
  return gathered;
}

std::string LowercaseHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace tazu_rpc::wire
