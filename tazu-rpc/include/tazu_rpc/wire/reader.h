// IpcStreamReader: reads one Arrow IPC stream from a byte source: the schema
// message, then dictionary and record batch messages, then the end.
//
// The reader distrusts its input. Lengths are compared with a cap before
// anything is allocated; metadata and body buffers start at most 64 KiB large
// and double only as bytes arrive (they are not zero-filled), so a declared
// length costs memory only when the bytes really come. Metadata is verified as a Message before it is
// interpreted (invalid UTF-8 in strings is repaired and flagged), buffer
// descriptors are checked against the body, and decoding runs under a guard.
// Every failure is an RpcError ("IOError", "IPC", "ProtocolError" or
// "ArrowError"); nothing is thrown.
//
// Over a source that bounds what a stream may hold (message_limit, set by
// the serve loops of the stream transports), a message whose declared
// lengths pass the room its stream's dictionaries leave is refused before
// its bytes are read, and the dictionaries are charged against the same
// limit.
//
// The reader never reads ahead: after a message the source stands exactly
// behind it, and after the end-of-stream marker exactly where the next
// stream on the same connection begins. The reader does not own the source;
// the caller keeps it alive and may open another reader on it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "arrow/buffer.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::wire {

// Cap on the metadata length and bodyLength of the first (schema) message.
inline constexpr uint64_t kSchemaMessageCap = 16'777'216;
// Cap on those of every later message.
inline constexpr uint64_t kMessageCap = 4'294'967'295;
// Most bytes the dictionaries of one stream may hold together, a Null
// dictionary's rows counted one bit each (arrow/ipc/dictionary_memo.h): no
// more than one message may carry.
inline constexpr uint64_t kDictionaryBudget = kMessageCap;
// Largest buffer reserved before the bytes have arrived (64 KiB); it then
// doubles as they arrive.
inline constexpr uint64_t kInitialReserve = 65'536;

// The entry that marks a record batch whose custom metadata held invalid
// UTF-8 (repaired into '?'): a key of one NUL byte followed by
// "tazu_rpc.invalid_utf8_metadata", and the value "true".
inline constexpr std::string_view kInvalidUtf8MarkerKey{"\0tazu_rpc.invalid_utf8_metadata", 31};
inline constexpr std::string_view kInvalidUtf8MarkerValue{"true"};

// One encapsulated message: its metadata, verified as a Message (see
// arrow::ipc::MessageView), and its body.
struct FramedMessage {
  arrow::BufferPtr metadata;  // exactly the declared length, 64-byte aligned
  arrow::BufferPtr body;      // exactly bodyLength bytes (possibly empty)
  bool utf8_repaired = false;
};

struct FramedRead {
  enum class Kind { kEndOfInput, kEndOfStream, kMessage };
  Kind kind = Kind::kEndOfInput;
  FramedMessage message;  // set for kMessage
};

// Fills `buffer` from `source`: true when full, false when the input ended
// before the first byte; "IOError" "unexpected EOF in IPC message" when it
// ended part way. Interrupted reads are repeated.
Result<bool> ReadExactOrEof(ByteSource& source, std::span<uint8_t> buffer);

// What a stream bounded by its source (ByteSource::message_limit) has left
// for its next message, of its whole limit.
struct MessageRoom {
  uint64_t left = 0;
  uint64_t limit = 0;
};

// Reads one encapsulated message (with or without continuation marker),
// refusing a metadata length or bodyLength above `cap`, and, given a room,
// a message whose metadata and body together pass what is left of it
// (request_too_large, before its bytes are read).
Result<FramedRead> ReadFramedMessage(ByteSource& source, uint64_t cap,
                                     std::optional<MessageRoom> room = std::nullopt);

struct BatchWithMetadata {
  arrow::RecordBatchPtr batch;
  MetadataMap metadata;
};

class IpcStreamReader {
 public:
  // Reads the schema message.
  static Result<IpcStreamReader> Open(ByteSource& source);

  IpcStreamReader(IpcStreamReader&&) noexcept;
  IpcStreamReader& operator=(IpcStreamReader&&) noexcept;
  ~IpcStreamReader();

  const arrow::SchemaPtr& schema() const;

  // The next record batch with its message's custom metadata (plus the
  // invalid-UTF-8 marker when its strings were repaired), or nothing at the
  // end of the stream. Dictionary batches are absorbed. After the end every
  // call returns nothing without reading.
  Result<std::optional<BatchWithMetadata>> NextMessage();

  // Reads, checks and discards everything up to the end of the stream.
  Result<void> DrainToEnd();

  bool finished() const;

 private:
  // The source, the schema and the dictionaries received so far.
  struct State;
  explicit IpcStreamReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tazu_rpc::wire
