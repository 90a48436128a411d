#include "corvane_protocol/ipc_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "arrow/array_data.h"
#include "arrow/bit_util.h"
#include "arrow/buffer.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/message_verifier.h"
#include "arrow/ipc/reader.h"
#include "tazu_rpc/wire/thread_caches.h"

namespace corvane_protocol::responses {
namespace {

namespace fb = arrow::ipc::fb;

constexpr std::string_view kPayloadOverLimit = "Arrow IPC payload exceeds configured limit";

std::unexpected<ProtocolError> Refuse(std::string_view message) {
  return Fail(ProtocolError::InvalidWireData(message));
}
std::unexpected<ProtocolError> IpcFailure(arrow::Error error) {
  return Fail(ProtocolError::IpcSchema(std::move(error)));
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Metadata bytes at an 8-byte aligned address: the flatbuffer accessors load
// scalars in place, so metadata at an odd address of the payload is copied
// into `scratch` first.
class AlignedMetadata {
 public:
  const uint8_t* Get(const uint8_t* data, size_t size) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) == 0) return data;
    scratch_.resize((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(scratch_.data(), data, size);
    return reinterpret_cast<const uint8_t*>(scratch_.data());
  }

 private:
  std::vector<uint64_t> scratch_;
};

const arrow::ipc::VerifierLimits& Limits() {
  static const arrow::ipc::VerifierLimits limits{64, 1'000'000, 0x80000000ull};
  return limits;
}

// One message located by the prefix walk.
struct MessageSpan {
  size_t metadata_start = 0;
  size_t metadata_length = 0;
  size_t body_length = 0;
};

// Walks every message prefix of `bytes`, checking each length against the
// payload and verifying each Message before anything decodes it, and appends
// the location of every message (not of the end-of-stream marker) to
// `spans`. Copies metadata only when it sits at an unaligned address.
Result<void> WalkMessages(std::span<const uint8_t> bytes, AlignedMetadata& aligned,
                          std::vector<MessageSpan>& spans) {
  const size_t length = bytes.size();
  size_t offset = 0;
  while (true) {
    if (length < 4 || offset > length - 4) return Refuse("truncated IPC prefix");
    uint32_t word = LoadLe32(bytes.data() + offset);
    size_t metadata_start = offset + 4;
    if (word == arrow::ipc::kContinuationMarker) {
      if (length < 8 || offset > length - 8) return Refuse("truncated IPC continuation");
      word = LoadLe32(bytes.data() + offset + 4);
      metadata_start = offset + 8;
    }
    if (word == 0) {
      if (metadata_start == length) return {};
      return Refuse("trailing IPC bytes");
    }
    const int32_t signed_length = static_cast<int32_t>(word);
    if (signed_length < 0) return Refuse("invalid IPC metadata length");
    const size_t metadata_length = static_cast<size_t>(signed_length);
    if (metadata_start > std::numeric_limits<size_t>::max() - metadata_length) {
      return Refuse("IPC length overflow");
    }
    const size_t metadata_end = metadata_start + metadata_length;
    if (metadata_end > length) return Refuse("truncated IPC metadata");
    if (metadata_length < 4) return Refuse("invalid IPC metadata");
    const uint8_t* metadata = aligned.Get(bytes.data() + metadata_start, metadata_length);
    if (arrow::ipc::VerifyMessage(metadata, metadata_length, Limits())) {
      return Refuse("invalid IPC metadata");
    }
    const int64_t body_length = fb::GetMessage(metadata)->body_length();
    if (body_length < 0) return Refuse("invalid IPC body length");
    if (static_cast<uint64_t>(body_length) > length - metadata_end) {
      return Refuse("truncated IPC body");
    }
    spans.push_back({metadata_start, metadata_length, static_cast<size_t>(body_length)});
    offset = metadata_end + static_cast<size_t>(body_length);
  }
}

// Reads the messages that passed the walk, in order: the first must be a
// schema, dictionary batches are applied to the stream's dictionaries, and
// record batches are handed to `on_batch`, which answers whether to go on.
// The dictionaries together are bounded by `limit` as a batch is. Every
// decoder error is kIpcSchema.
template <typename OnBatch>
Result<void> DecodeMessages(std::span<const uint8_t> bytes, const std::vector<MessageSpan>& spans,
                            uint64_t limit, OnBatch on_batch) {
  AlignedMetadata aligned;
  arrow::SchemaPtr schema;
  arrow::ipc::DictionaryMemo memo(
      static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max())));
  const auto copy_body = [&](const MessageSpan& span) -> Result<arrow::BufferPtr> {
    auto copy = arrow::Buffer::CopyOf(bytes.data() + span.metadata_start + span.metadata_length,
                                      static_cast<int64_t>(span.body_length));
    if (!copy) return IpcFailure(std::move(copy).error());
    return std::move(*copy);
  };
  for (const MessageSpan& span : spans) {
    // Verified by the walk, so the accessors are safe on it.
    const uint8_t* metadata = aligned.Get(bytes.data() + span.metadata_start, span.metadata_length);
    const fb::Message& message = *fb::GetMessage(metadata);
    const arrow::ipc::MessageView view(metadata);
    const fb::MessageHeader header = message.header_type();
    const std::string header_name = arrow::ipc::MessageHeaderName(static_cast<uint8_t>(header));
    if (!schema) {
      if (header != fb::MessageHeader::Schema || message.header_as_Schema() == nullptr) {
        return IpcFailure(arrow::Error::Ipc(
            "expected a Schema message at the start of the stream, got " + header_name));
      }
      auto read = arrow::ipc::ReadSchema(view, &memo);
      if (!read) return IpcFailure(std::move(read).error());
      schema = std::move(*read);
      continue;
    }
    if (header == fb::MessageHeader::DictionaryBatch) {
      CORVANE_ASSIGN_OR_RETURN(arrow::BufferPtr body, copy_body(span));
      auto read = arrow::ipc::ReadDictionary(view, body, schema, &memo);
      if (!read) return IpcFailure(std::move(read).error());
    } else if (header == fb::MessageHeader::RecordBatch) {
      CORVANE_ASSIGN_OR_RETURN(arrow::BufferPtr body, copy_body(span));
      auto batch = arrow::ipc::ReadRecordBatch(view, body, schema, memo);
      if (!batch) return IpcFailure(std::move(batch).error());
      if (!on_batch(std::move(*batch))) return {};
    } else {
      return IpcFailure(arrow::Error::Ipc("unexpected " + header_name + " message in an IPC stream"));
    }
  }
  // A stream without any message cannot pass the walk; one that holds only
  // the end marker has no schema.
  if (!schema) return IpcFailure(arrow::Error::Ipc("IPC stream has no Schema message"));
  return {};
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Arrays whose layout has no buffer per slot (Null; Struct, FixedSizeList
// and RunEndEncoded without a validity bitmap) may declare any number of
// rows with no body behind them; each such row counts one bit, so that rows
// cost what their cheapest materialisation costs.
uint64_t BodilessBytes(const arrow::ArrayData& data) {
  switch (data.type->id()) {
    case arrow::TypeId::kNull: break;
    case arrow::TypeId::kStruct:
    case arrow::TypeId::kFixedSizeList:
    case arrow::TypeId::kRunEndEncoded:
      if (!data.buffers.empty() && data.buffers[0]) return 0;
      break;
    default: return 0;
  }
  return static_cast<uint64_t>(arrow::bit_util::BytesForBits(std::max<int64_t>(data.length, 0)));
}

uint64_t BodilessTreeBytes(const arrow::ArrayData& data) {
  uint64_t total = BodilessBytes(data);
  for (const arrow::ArrayDataPtr& child : data.children) {
    if (child) total = SaturatingAdd(total, BodilessTreeBytes(*child));
  }
  if (data.dictionary) total = SaturatingAdd(total, BodilessTreeBytes(*data.dictionary));
  return total;
}

void MeasureRegions(const arrow::ArrayData& data, std::unordered_map<const uint8_t*, uint64_t>& regions) {
  for (const arrow::BufferPtr& buffer : data.buffers) {
    if (!buffer) continue;
    const uint8_t* start = buffer->allocation_start();
    const uint64_t capacity = static_cast<uint64_t>(std::max<int64_t>(0, buffer->allocation_capacity()));
    const uint64_t lead = buffer->data() >= start ? static_cast<uint64_t>(buffer->data() - start) : 0;
    const uint64_t extent =
        SaturatingAdd(lead, static_cast<uint64_t>(std::max<int64_t>(0, buffer->size())));
    const uint64_t candidate = std::max(capacity, extent);
    auto [it, inserted] = regions.emplace(start, candidate);
    if (!inserted) it->second = std::max(it->second, candidate);
  }
  for (const arrow::ArrayDataPtr& child : data.children) {
    if (child) MeasureRegions(*child, regions);
  }
  if (data.dictionary) MeasureRegions(*data.dictionary, regions);
}

}  // namespace

void BoundedBuffer::Reserve(uint64_t size) {
  bytes_.reserve(static_cast<size_t>(std::min(size, limit_)));
}

arrow::Result<void> BoundedBuffer::Write(const uint8_t* data, int64_t size) {
  if (size <= 0) return arrow::Ok();
  const uint64_t used = bytes_.size();
  const uint64_t room = used >= limit_ ? 0 : limit_ - used;
  if (static_cast<uint64_t>(size) > room) {
    return arrow::Fail(arrow::Error::Io(std::string(kPayloadOverLimit)));
  }
  bytes_.insert(bytes_.end(), data, data + size);
  return arrow::Ok();
}

Result<arrow::RecordBatchPtr> DecodeBatchIpc(std::span<const uint8_t> bytes, uint64_t limit) {
  if (bytes.size() > limit) return Refuse(kPayloadOverLimit);
  std::vector<MessageSpan> spans;
  {
    AlignedMetadata aligned;
    CORVANE_RETURN_NOT_OK(WalkMessages(bytes, aligned, spans));
  }
  arrow::RecordBatchPtr first;
  bool second = false;
  CORVANE_RETURN_NOT_OK(DecodeMessages(bytes, spans, limit, [&](arrow::RecordBatchPtr batch) {
    if (first) {
      second = true;
      return false;
    }
    first = std::move(batch);
    return true;
  }));
  if (!first) return Refuse("IPC stream must contain one batch");
  if (second) return Refuse("IPC stream contains multiple batches");
  if (DecodedBatchSize(*first) > limit) {
    return Refuse("decoded Arrow batch exceeds configured limit");
  }
  return first;
}

uint64_t BodilessRowBytes(const arrow::RecordBatch& batch) {
  // A batch without columns is a struct without validity of its own.
  if (batch.num_columns() == 0) {
    return static_cast<uint64_t>(arrow::bit_util::BytesForBits(std::max<int64_t>(batch.num_rows(), 0)));
  }
  uint64_t total = 0;
  for (const arrow::ArrayPtr& column : batch.columns()) {
    total = SaturatingAdd(total, BodilessTreeBytes(*column->data()));
  }
  return total;
}

uint64_t DecodedBatchSize(const arrow::RecordBatch& batch) {
  std::unordered_map<const uint8_t*, uint64_t> regions;
  for (const arrow::ArrayPtr& column : batch.columns()) MeasureRegions(*column->data(), regions);
  uint64_t total = BodilessRowBytes(batch);
  for (const auto& [start, size] : regions) total = SaturatingAdd(total, size);
  return total;
}

uint64_t BatchMemorySize(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const arrow::ArrayPtr& column : batch.columns()) {
    total = SaturatingAdd(total, static_cast<uint64_t>(std::max<int64_t>(
                                     0, arrow::ReferencedAllocationBytes(*column->data()))));
  }
  return total;
}

namespace {

const arrow::ipc::WriteOptions kWriteOptions{arrow::ipc::MetadataVersion::V5,
                                             arrow::ipc::kIpcAlignment, false};

// The Schema messages this thread encoded last. Typed records are encoded
// under a handful of schemas over and over: each record builds its schema
// anew, but from the same field objects, and encoding it again is a good
// share of a small call. A hit is a schema of the very same field and
// metadata objects (immutable, and held by the entry, so an address is never
// reused while cached), which encodes to the same bytes. Only schemas
// without dictionaries are kept: encoding one into a fresh tracker then
// registers nothing, so the message is all there is to keep.
class SchemaMessageCache {
 public:
  arrow::Result<arrow::ipc::EncodedMessage> Encode(const arrow::Schema& schema,
                                                   arrow::ipc::DictionaryTracker& tracker) {
    for (const Entry& entry : entries_) {
      if (entry.schema != nullptr && SameObjects(*entry.schema, schema)) return entry.message;
    }
    auto message = arrow::ipc::EncodeSchema(schema, &tracker, kWriteOptions);
    if (message && tracker.num_ids() == 0) {
      entries_[next_] = Entry{std::make_shared<const arrow::Schema>(schema), *message};
      next_ = (next_ + 1) % entries_.size();
    }
    return message;
  }

  void Clear() {
    entries_ = {};
    next_ = 0;
  }

 private:
  static bool SameObjects(const arrow::Schema& a, const arrow::Schema& b) {
    return a.fields() == b.fields() && a.metadata() == b.metadata();
  }

  struct Entry {
    std::shared_ptr<const arrow::Schema> schema;
    arrow::ipc::EncodedMessage message;
  };
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
};

SchemaMessageCache& ThreadSchemaMessageCache() {
  thread_local SchemaMessageCache cache;
  return cache;
}

arrow::Result<arrow::ipc::EncodedMessage> EncodeSchemaMessage(const arrow::Schema& schema,
                                                              arrow::ipc::DictionaryTracker& tracker) {
  return ThreadSchemaMessageCache().Encode(schema, tracker);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeBatchIpc(const arrow::RecordBatch& batch, uint64_t limit) {
  if (BatchMemorySize(batch) > limit) return Refuse("Arrow batch exceeds configured limit");
  BoundedBuffer out(limit);
  const arrow::ipc::WriteOptions& options = kWriteOptions;
  arrow::ipc::DictionaryTracker tracker(/*allow_replacement=*/true);
  auto schema = EncodeSchemaMessage(*batch.schema(), tracker);
  if (!schema) return IpcFailure(std::move(schema).error());
  const auto framed = [&](const arrow::ipc::EncodedMessage& message) {
    const int64_t prefix = options.legacy_framing ? 4 : 8;
    return static_cast<uint64_t>(
        prefix + arrow::ipc::PaddedMetadataSize(message.metadata->size(), options) + message.body.length);
  };
  // A schema that does not fit fails as its write does, before the batch is
  // encoded.
  if (framed(*schema) > limit) {
    auto w = arrow::ipc::WriteFramedMessage(*schema, options, &out);
    return IpcFailure(w ? arrow::Error::Io(std::string(kPayloadOverLimit)) : std::move(w).error());
  }
  auto encoded = arrow::ipc::EncodeRecordBatch(batch, &tracker, options);
  if (!encoded) return IpcFailure(std::move(encoded).error());
  // The stream's size is known before a byte is written: one allocation.
  uint64_t total = framed(*schema) + framed(encoded->record_batch) + 8;
  for (const arrow::ipc::EncodedMessage& dictionary : encoded->dictionaries)
    total += framed(dictionary);
  out.Reserve(total);
  if (auto w = arrow::ipc::WriteFramedMessage(*schema, options, &out); !w) {
    return IpcFailure(std::move(w).error());
  }
  for (const arrow::ipc::EncodedMessage& dictionary : encoded->dictionaries) {
    if (auto w = arrow::ipc::WriteFramedMessage(dictionary, options, &out); !w) {
      return IpcFailure(std::move(w).error());
    }
  }
  if (auto w = arrow::ipc::WriteFramedMessage(encoded->record_batch, options, &out); !w) {
    return IpcFailure(std::move(w).error());
  }
  static constexpr uint8_t kEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  if (auto w = out.Write(kEndOfStream, sizeof(kEndOfStream)); !w) {
    return IpcFailure(std::move(w).error());
  }
  return std::move(out).Take();
}

}  // namespace corvane_protocol::responses

namespace corvane_protocol {

void ReleaseThreadCaches() {
  responses::ThreadSchemaMessageCache().Clear();
  tazu_rpc::wire::release_thread_caches();
}

Result<std::vector<uint8_t>> EncodeSchema(const arrow::Schema& schema) {
  arrow::ipc::DictionaryTracker tracker(/*allow_replacement=*/true);
  auto message = responses::EncodeSchemaMessage(schema, tracker);
  if (!message) return Fail(ProtocolError::IpcSchema(std::move(message).error()));
  const arrow::BufferPtr& metadata = message->metadata;
  return std::vector<uint8_t>(metadata->data(), metadata->data() + metadata->size());
}

Result<arrow::SchemaPtr> DecodeSchema(std::span<const uint8_t> bytes) {
  const auto refuse = [] { return Fail(ProtocolError::IpcSchemaMessage()); };
  if (bytes.size() < 4) return refuse();
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(aligned.data());
  if (arrow::ipc::VerifyMessage(data, bytes.size(), responses::Limits())) return refuse();
  const arrow::ipc::fb::Message* message = arrow::ipc::fb::GetMessage(data);
  if (message->header_type() != arrow::ipc::fb::MessageHeader::Schema ||
      message->header_as_Schema() == nullptr) {
    return refuse();
  }
  arrow::ipc::DictionaryMemo memo;
  auto schema = arrow::ipc::ReadSchema(arrow::ipc::MessageView(data), &memo);
  if (!schema) return refuse();
  return std::move(*schema);
}

}  // namespace corvane_protocol
