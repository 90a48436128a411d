/*
 * Checks and repairs message metadata in place, reads its custom key-value pairs, tests buffer
 * descriptors against the body, and wraps the Arrow readers so that their failures come back as
 * results. Verification has to come first, since the functions that take generated tables follow
 * the offsets inside them without checking. The guarded readers share the caller's dictionary
 * memo: the schema and dictionary readers take it by pointer, and the batch reader only reads it.
 */
#include "wire/checks.h"

#include <cstring>
#include <vector>

namespace tazu_rpc::wire {

using errors::Fail;

namespace fb = arrow::ipc::fb;

const arrow::ipc::VerifierLimits& MessageVerifierLimits() {
  // Built once on first use and shared by both verification passes, so a repaired buffer is judged
  // by the same limits as the original.
  static const arrow::ipc::VerifierLimits limits{64, 1'000'000, 0x80000000ull};
  return limits;
}

Result<bool> VerifyMessageMetadata(std::span<uint8_t> metadata) {
  // One walk finds every string that is not valid UTF-8 once the structure
  // is verified, and all are repaired together: a verification per repaired
  // string would make the work quadratic in the metadata's size. A repair
  // rewrites only the string's own bytes, so a well-formed buffer reads the
  // same afterwards; one whose strings overlap other objects may not, so the
  // repaired buffer is verified once more and any failure refuses it.
  std::vector<arrow::ipc::InvalidUtf8Range> invalid;
  if (auto failure = arrow::ipc::VerifyMessageCollectingUtf8(metadata.data(), metadata.size(),
                                                             MessageVerifierLimits(), invalid)) {
    return Fail("IPC", "parse message header: " + failure->description);
  }
  // False means that no byte of the caller's buffer was changed.
  if (invalid.empty()) return false;
  for (const arrow::ipc::InvalidUtf8Range& bad : invalid) {
    // '?' is a single byte and valid UTF-8 on its own, so the string keeps its length and no
    // offset or length field needs adjusting.
    std::memset(metadata.data() + bad.begin, '?', bad.end - bad.begin);
  }
  if (auto failure =
          arrow::ipc::VerifyMessage(metadata.data(), metadata.size(), MessageVerifierLimits())) {
    return Fail("IPC", "parse message header: " + failure->description);
  }
  return true;
}

MetadataMap ParseCustomMetadata(const fb::Message& message) {
  MetadataMap map;
  const auto* kvs = message.custom_metadata();
  if (kvs == nullptr) return map;
  // The entry count is an upper bound, since null entries are skipped and duplicates collapse.
  map.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    if (kv == nullptr) continue;
    // Entries without a key all land under the empty key, so they replace one another like any
    // duplicates.
    std::string key = kv->key() ? std::string(kv->key()->string_view()) : std::string();
    std::string value = kv->value() ? std::string(kv->value()->string_view()) : std::string();
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

Result<void> ValidateRecordBatchBuffers(const fb::RecordBatch& batch, uint64_t body_length) {
  const auto* buffers = batch.buffers();
  if (buffers == nullptr) return {};
  for (flatbuffers::uoffset_t i = 0; i < buffers->size(); ++i) {
    const fb::Buffer b = arrow::ipc::LoadElement(buffers, i);
    const int64_t offset = b.offset();
    const int64_t length = b.length();
    // The signs must be tested before the casts: offset -8 with length 16 would wrap to a sum of 8
    // and pass as in range.
    if (offset < 0 || length < 0) return Fail("IPC", "negative IPC buffer descriptor");
    // Two non-negative int64 values cannot overflow uint64 when added. With a body of 64 bytes,
    // offset 56 and length 8 end at 64 and pass, while length 9 ends at 65 and fails.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > body_length) {
      return Fail("IPC", "IPC buffer descriptor exceeds message body");
    }
  }
  return {};
}

namespace {

RpcError Panic(const char* label) {
  return RpcError::WithMessage("IPC", std::string("panic decoding ") + label + " (malformed frame)");
}

}  // namespace

Result<arrow::SchemaPtr> GuardedReadSchema(const arrow::ipc::MessageView& message,
                                           arrow::ipc::DictionaryMemo* dictionaries_by_id) {
  // A returned error and a thrown exception take separate paths: the first keeps the library's own
  // description, the second is replaced by a fixed text.
  try {
    auto result = arrow::ipc::ReadSchema(message, dictionaries_by_id);
    if (!result) return Fail(RpcError::FromArrow(result.error()));
    return std::move(result).value();
  } catch (...) {
    return Fail(Panic("schema message"));
  }
}

Result<arrow::RecordBatchPtr> GuardedReadRecordBatch(const arrow::ipc::MessageView& message,
                                                     const arrow::BufferPtr& body,
                                                     const arrow::SchemaPtr& schema,
                                                     const arrow::ipc::DictionaryMemo& dictionaries) {
  try {
    auto result = arrow::ipc::ReadRecordBatch(message, body, schema, dictionaries);
    if (!result) return Fail(RpcError::FromArrow(result.error()));
    return std::move(result).value();
  } catch (...) {
    // catch (...) also takes in a failed allocation, which is therefore reported as a malformed
    // frame too.
    return Fail(Panic("record batch"));
  }
}

Result<void> GuardedReadDictionary(const arrow::ipc::MessageView& message,
                                   const arrow::BufferPtr& body, const arrow::SchemaPtr& schema,
                                   arrow::ipc::DictionaryMemo* dictionaries) {
  try {
    auto result = arrow::ipc::ReadDictionary(message, body, schema, dictionaries);
    if (!result) return Fail(RpcError::FromArrow(result.error()));
    // Success carries no value, because the decoded dictionary is left in the caller's memo.
    return {};
  } catch (...) {
    return Fail(Panic("dictionary batch"));
  }
}

}  // namespace tazu_rpc::wire
