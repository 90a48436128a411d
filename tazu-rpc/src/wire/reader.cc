#include "tazu_rpc/wire/reader.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>
#include <cstring>

#include "arrow/ipc/format.h"
#include "arrow/ipc/reader.h"
#include "tazu_rpc/wire/request_limits.h"
#include "wire/checks.h"
#include "wire/schema_caches.h"

namespace tazu_rpc::wire {

using errors::Fail;

namespace fb = arrow::ipc::fb;

struct IpcStreamReader::State {
  State(ByteSource& from, std::optional<uint64_t> stream_limit)
      : source(&from),
        limit(stream_limit),
        dictionaries_by_id(
            static_cast<int64_t>(std::min(kDictionaryBudget, limit.value_or(kDictionaryBudget)))) {}

  // The room the next message of a bounded stream has: what its
  // dictionaries do not hold yet.
  std::optional<MessageRoom> Room() const {
    if (!limit) return std::nullopt;
    const uint64_t held =
        static_cast<uint64_t>(std::max<int64_t>(dictionaries_by_id.charged_bytes(), 0));
    return MessageRoom{.left = *limit > held ? *limit - held : 0, .limit = *limit};
  }

  ByteSource* source;
  std::optional<uint64_t> limit;
  arrow::SchemaPtr schema;
  arrow::ipc::DictionaryMemo dictionaries_by_id;
  bool finished = false;
};

namespace {

// Reads into buffer until it is full or the input ends; returns the count.
Result<size_t> ReadUpTo(ByteSource& source, std::span<uint8_t> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = source.Read(buffer.subspan(filled));
    if (!n) {
      if (n.error().kind() == io::IoErrorKind::kInterrupted) continue;
      // A transport's own refusal, carried through the I/O layer, is the
      // reader's error as it stands.
      if (n.error().payload()) return Fail(*n.error().payload());
      return Fail(RpcError::FromIo(n.error()));
    }
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Reads up to `size` bytes into `buffer`, which starts at no more than
// kInitialReserve bytes and doubles (never beyond `size`) each time the bytes
// that arrived fill it: a declared length costs memory only as its bytes
// come. The reserved room is not zero-filled, since the reads overwrite it.
// Returns the bytes read; fewer than `size` when the input ended.
Result<uint64_t> FillGrowing(ByteSource& source, uint64_t size, arrow::MutableBuffer& buffer) {
  auto arrow_failure = [](const arrow::Error& e) { return Fail(RpcError::FromArrow(e)); };
  if (auto ok = buffer.Reserve(static_cast<int64_t>(std::min(size, kInitialReserve))); !ok) {
    return arrow_failure(ok.error());
  }
  uint64_t have = 0;
  while (have < size) {
    if (static_cast<uint64_t>(buffer.capacity()) <= have) {
      if (auto ok = buffer.Reserve(static_cast<int64_t>(std::min(size, have * 2))); !ok) {
        return arrow_failure(ok.error());
      }
    }
    const uint64_t room = std::min<uint64_t>(size, static_cast<uint64_t>(buffer.capacity())) - have;
    TAZU_ASSIGN_OR_RETURN(
        size_t n, ReadUpTo(source, {buffer.mutable_data() + have, static_cast<size_t>(room)}));
    if (auto ok = buffer.Commit(static_cast<int64_t>(n)); !ok) return arrow_failure(ok.error());
    have += n;
    if (n < room) break;
  }
  return have;
}

// Reads exactly `size` bytes (see FillGrowing). Returns the bytes read so far
// in *got when the input ends early (the buffer is then discarded).
Result<arrow::BufferPtr> ReadGrowing(ByteSource& source, uint64_t size, uint64_t* got) {
  *got = 0;
  if (auto shared = source.ReadShared(static_cast<size_t>(size))) {
    *got = size;
    return shared;
  }
  arrow::MutableBuffer buffer;
  TAZU_ASSIGN_OR_RETURN(*got, FillGrowing(source, size, buffer));
  auto finished = buffer.Finish();
  if (!finished) return Fail(RpcError::FromArrow(finished.error()));
  return std::move(finished).value();
}

// The schemas this thread decoded last, by the exact bytes of their
// message. A client sends the same few parameter schemas call after call, and
// decoding one again is a good share of a small call. The cache is bounded
// whatever the peers send: kEntries messages of at most kMaxBytes each,
// replaced in turn. Only schemas without dictionaries are kept, so a hit
// has nothing to register; the schema objects are immutable and shared.
class SchemaDecodeCache {
 public:
  Result<arrow::SchemaPtr> Read(const arrow::Buffer& metadata, arrow::ipc::DictionaryMemo* memo) {
    const std::span<const uint8_t> bytes(metadata.data(), static_cast<size_t>(metadata.size()));
    for (const Entry& entry : entries_) {
      if (entry.schema && std::ranges::equal(entry.bytes, bytes)) return entry.schema;
    }
    TAZU_ASSIGN_OR_RETURN(arrow::SchemaPtr schema,
                          GuardedReadSchema(arrow::ipc::MessageView(metadata.data()), memo));
    if (bytes.size() <= kMaxBytes && memo->fields().empty()) {
      entries_[next_] = Entry{std::vector<uint8_t>(bytes.begin(), bytes.end()), schema};
      next_ = (next_ + 1) % entries_.size();
    }
    return schema;
  }

  void Clear() {
    entries_ = {};
    next_ = 0;
  }

 private:
  static constexpr size_t kMaxBytes = 4096;
  static constexpr size_t kEntries = 8;
  struct Entry {
    std::vector<uint8_t> bytes;
    arrow::SchemaPtr schema;
  };
  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;
};

SchemaDecodeCache& ThreadSchemaDecodeCache() {
  thread_local SchemaDecodeCache schemas;
  return schemas;
}

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void clear_decoded_schemas() { ThreadSchemaDecodeCache().Clear(); }

namespace {

// Room for `bytes` of a message in what the source's peer holds
// (ByteSource::HoldMessage).
Result<std::shared_ptr<const void>> HoldRoom(ByteSource& source, uint64_t bytes) {
  auto held = source.HoldMessage(bytes);
  if (held) return std::move(*held);
  if (held.error().payload()) return Fail(*held.error().payload());
  return Fail(RpcError::FromIo(held.error()));
}

// `buffer`, keeping `room` for as long as it (or a slice of it) lives.
arrow::BufferPtr Keeping(arrow::BufferPtr buffer, std::shared_ptr<const void> room) {
  if (!room) return buffer;
  struct Kept {
    arrow::BufferPtr buffer;
    std::shared_ptr<const void> room;
  };
  const arrow::Buffer& b = *buffer;
  auto kept = std::make_shared<const Kept>(Kept{buffer, std::move(room)});
  return arrow::Buffer::Wrap(std::move(kept), b.data(), b.size(), b.allocation_start(),
                             b.allocation_capacity());
}

}  // namespace

Result<bool> ReadExactOrEof(ByteSource& source, std::span<uint8_t> buffer) {
  TAZU_ASSIGN_OR_RETURN(size_t n, ReadUpTo(source, buffer));
  if (n == buffer.size()) return true;
  if (n == 0) return false;
  return Fail("IOError", "unexpected EOF in IPC message");
}

Result<FramedRead> ReadFramedMessage(ByteSource& source, uint64_t cap, std::optional<MessageRoom> room) {
  FramedRead out;
  uint8_t prefix[4];
  TAZU_ASSIGN_OR_RETURN(bool have, ReadExactOrEof(source, prefix));
  if (!have) return out;  // end of input
  if (LoadU32(prefix) == arrow::ipc::kContinuationMarker) {
    TAZU_ASSIGN_OR_RETURN(have, ReadExactOrEof(source, prefix));
    if (!have) return out;
  }
  const uint64_t length = LoadU32(prefix);
  if (length == 0) {
    out.kind = FramedRead::Kind::kEndOfStream;
    return out;
  }
  if (length > cap) {
    return Fail(RpcError::WithMessage("IPC", "IPC message header length " + std::to_string(length) +
                                                 " bytes exceeds cap " + std::to_string(cap) +
                                                 " — refusing to allocate before parsing"));
  }
  if (room && length > room->left) return Fail(request_too_large(length, room->limit));
  TAZU_ASSIGN_OR_RETURN(std::shared_ptr<const void> metadata_room, HoldRoom(source, length));
  // The metadata is copied into its own aligned buffer (it may be repaired
  // in place), growing as it arrives.
  uint64_t got = 0;
  arrow::BufferPtr metadata;
  {
    arrow::MutableBuffer buffer;
    auto fail_memory = [](const arrow::Error& e) { return Fail(RpcError::FromArrow(e)); };
    TAZU_ASSIGN_OR_RETURN(got, FillGrowing(source, length, buffer));
    if (got == 0) return Fail("IOError", "unexpected EOF in message body");
    if (got < length) return Fail("IOError", "unexpected EOF in IPC message");
    TAZU_ASSIGN_OR_RETURN(
        bool repaired, VerifyMessageMetadata({buffer.mutable_data(), static_cast<size_t>(length)}));
    out.message.utf8_repaired = repaired;
    auto finished = buffer.Finish();
    if (!finished) return fail_memory(finished.error());
    metadata = Keeping(std::move(finished).value(), std::move(metadata_room));
  }
  const fb::Message* message = fb::GetMessage(metadata->data());
  const int64_t body_length = message->body_length();
  if (body_length < 0) {
    return Fail(RpcError::WithMessage(
        "IPC", "IPC message has negative bodyLength (" + std::to_string(body_length) + ")"));
  }
  if (static_cast<uint64_t>(body_length) > cap) {
    return Fail(RpcError::WithMessage(
        "IPC", "IPC message bodyLength " + std::to_string(body_length) + " bytes exceeds cap " +
                   std::to_string(cap) + " — refusing to allocate before parsing"));
  }
  if (room && static_cast<uint64_t>(body_length) > room->left - length) {
    return Fail(request_too_large(length + static_cast<uint64_t>(body_length), room->limit));
  }
  arrow::BufferPtr body;
  if (body_length > 0) {
    TAZU_ASSIGN_OR_RETURN(std::shared_ptr<const void> body_room,
                          HoldRoom(source, static_cast<uint64_t>(body_length)));
    uint64_t body_got = 0;
    source.BodyAhead(static_cast<uint64_t>(body_length));
    TAZU_ASSIGN_OR_RETURN(body, ReadGrowing(source, static_cast<uint64_t>(body_length), &body_got));
    if (body_got < static_cast<uint64_t>(body_length)) {
      return Fail("IOError", "unexpected EOF in message body");
    }
    body = Keeping(std::move(body), std::move(body_room));
  } else {
    // Most messages of a call (its ticks, the schema) have no body: they all
    // share one empty buffer.
    static const arrow::BufferPtr kNoBody = arrow::Buffer::Wrap(nullptr, nullptr, 0);
    body = kNoBody;
  }
  out.kind = FramedRead::Kind::kMessage;
  out.message.metadata = std::move(metadata);
  out.message.body = std::move(body);
  return out;
}

Result<IpcStreamReader> IpcStreamReader::Open(ByteSource& source) {
  auto state = std::make_unique<State>(source, source.message_limit());
  TAZU_ASSIGN_OR_RETURN(FramedRead read, ReadFramedMessage(source, kSchemaMessageCap, state->Room()));
  if (read.kind != FramedRead::Kind::kMessage) {
    return Fail("IPC", "empty IPC stream (no schema)");
  }
  if (read.message.utf8_repaired) {
    return Fail("ProtocolError", "Invalid UTF-8 in IPC schema metadata");
  }
  const fb::Message& message = *fb::GetMessage(read.message.metadata->data());
  if (message.header_type() != fb::MessageHeader::Schema) {
    return Fail(RpcError::WithMessage(
        "IPC", "expected Schema, got " +
                   arrow::ipc::MessageHeaderName(static_cast<uint8_t>(message.header_type()))));
  }
  const fb::Schema* schema_table = message.header_as_Schema();
  if (schema_table == nullptr || schema_table->fields() == nullptr) {
    return Fail("IPC", "schema message has no fields vector");
  }
  TAZU_ASSIGN_OR_RETURN(state->schema, ThreadSchemaDecodeCache().Read(*read.message.metadata,
                                                                      &state->dictionaries_by_id));
  return IpcStreamReader(std::move(state));
}

IpcStreamReader::IpcStreamReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcStreamReader::IpcStreamReader(IpcStreamReader&&) noexcept = default;
IpcStreamReader& IpcStreamReader::operator=(IpcStreamReader&&) noexcept = default;
IpcStreamReader::~IpcStreamReader() = default;

const arrow::SchemaPtr& IpcStreamReader::schema() const { return state_->schema; }
bool IpcStreamReader::finished() const { return state_->finished; }

Result<std::optional<BatchWithMetadata>> IpcStreamReader::NextMessage() {
  State& state = *state_;
  while (!state.finished) {
    TAZU_ASSIGN_OR_RETURN(FramedRead read, ReadFramedMessage(*state.source, kMessageCap, state.Room()));
    if (read.kind != FramedRead::Kind::kMessage) {
      state.finished = true;
      break;
    }
    const FramedMessage& framed = read.message;
    const arrow::ipc::MessageView view(framed.metadata->data());
    const fb::Message& message = *fb::GetMessage(framed.metadata->data());
    const auto body_length = static_cast<uint64_t>(framed.body->size());
    switch (message.header_type()) {
      case fb::MessageHeader::NONE: continue;
      case fb::MessageHeader::Schema: return Fail("IPC", "unexpected schema message mid-stream");
      case fb::MessageHeader::DictionaryBatch: {
        const fb::DictionaryBatch* dictionary = message.header_as_DictionaryBatch();
        if (dictionary != nullptr && dictionary->data() != nullptr) {
          TAZU_RETURN_NOT_OK(ValidateRecordBatchBuffers(*dictionary->data(), body_length));
        }
        TAZU_RETURN_NOT_OK(
            GuardedReadDictionary(view, framed.body, state.schema, &state.dictionaries_by_id));
        continue;
      }
      case fb::MessageHeader::RecordBatch: {
        const fb::RecordBatch* batch = message.header_as_RecordBatch();
        if (batch != nullptr) TAZU_RETURN_NOT_OK(ValidateRecordBatchBuffers(*batch, body_length));
        TAZU_ASSIGN_OR_RETURN(auto decoded, GuardedReadRecordBatch(view, framed.body, state.schema,
                                                                   state.dictionaries_by_id));
        BatchWithMetadata out{std::move(decoded), ParseCustomMetadata(message)};
        if (framed.utf8_repaired) {
          out.metadata.insert_or_assign(std::string(kInvalidUtf8MarkerKey),
                                        std::string(kInvalidUtf8MarkerValue));
        }
        return std::optional<BatchWithMetadata>(std::move(out));
      }
      default:
        return Fail(RpcError::WithMessage(
            "IPC", "unsupported message type " +
                       arrow::ipc::MessageHeaderName(static_cast<uint8_t>(message.header_type()))));
    }
  }
  return std::optional<BatchWithMetadata>();
}

Result<void> IpcStreamReader::DrainToEnd() {
  for (;;) {
    TAZU_ASSIGN_OR_RETURN(auto next, NextMessage());
    if (!next) return {};
  }
}

}  // namespace tazu_rpc::wire
