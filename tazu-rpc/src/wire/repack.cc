/*
 * Rebuilds the metadata of an encoded record batch message so that it carries a given set of
 * custom key-value pairs. The message is verified, its nodes, buffers and counts are copied into a
 * new flatbuffer, and the pairs are attached to the new outer table. The body is not an input:
 * only its length is copied. One builder serves call after call, so a returned span is good only
 * until the next call on the same object or its destruction.
 */
#include "tazu_rpc/wire/repack.h"

#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "arrow/ipc/format.h"
#include "arrow/ipc/message_verifier.h"
#include "wire/checks.h"

namespace tazu_rpc::wire {

using errors::Fail;

namespace fb = arrow::ipc::fb;

namespace {

// On failure the builder holds partial content; every call starts afresh.
Result<void> RepackInto(flatbuffers::FlatBufferBuilder& builder, std::span<const uint8_t> message,
                        const MetadataMap& metadata) {
  // The verifier and the accessors need 8-byte alignment; encoder output
  // has it, anything else is copied first.
  std::vector<uint64_t> aligned;
  const uint8_t* bytes = message.data();
  if (reinterpret_cast<uintptr_t>(bytes) % 8 != 0) {
    // Rounds up to whole 8-byte words and adds one: 20 bytes take (20 + 7) / 8 + 1 = 4 words, and
    // an empty message still gets a non-null pointer.
    aligned.resize((message.size() + 7) / 8 + 1);
    if (!message.empty()) std::memcpy(aligned.data(), message.data(), message.size());
    bytes = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  // This must come before the accessors below, which follow offsets in the bytes without checking
  // them.
  if (auto failure = arrow::ipc::VerifyMessage(bytes, message.size(), MessageVerifierLimits())) {
    return Fail("IPC", "parsing message: " + failure->description);
  }
  const fb::Message* input = fb::GetMessage(bytes);
  const auto version = input->version();
  const auto header_type = static_cast<uint8_t>(input->header_type());
  const int64_t body_length = input->body_length();
  if (input->header_type() != fb::MessageHeader::RecordBatch) {
    return Fail("IPC", "repack expected RecordBatch header, got " +
                           arrow::ipc::MessageHeaderName(header_type));
  }
  const fb::RecordBatch* batch = input->header_as_RecordBatch();
  if (batch == nullptr) return Fail("IPC", "missing RecordBatch header");
  if (batch->nodes() == nullptr) return Fail("IPC", "RecordBatch missing nodes");
  if (batch->buffers() == nullptr) return Fail("IPC", "RecordBatch missing buffers");

  auto nodes = builder.CreateVectorOfStructs(
      reinterpret_cast<const fb::FieldNode*>(batch->nodes()->Data()), batch->nodes()->size());
  auto buffers = builder.CreateVectorOfStructs(
      reinterpret_cast<const fb::Buffer*>(batch->buffers()->Data()), batch->buffers()->size());
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> variadic = 0;
  if (const auto* counts = batch->variadic_buffer_counts()) {
    variadic = builder.CreateVector(counts->data(), counts->size());
  }
  // A flatbuffer builder cannot nest, so the vectors above had to be complete before this table
  // starts.
  fb::RecordBatchBuilder rb(builder);
  rb.add_length(batch->length());
  rb.add_nodes(nodes);
  rb.add_buffers(buffers);
  // An absent vector stays absent instead of becoming an empty one.
  if (!variadic.IsNull()) rb.add_variadic_buffer_counts(variadic);
  auto rebuilt = rb.Finish();

  // Pairs already in the input message are not carried over; the output holds just those in
  // `metadata`.
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  entries.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    auto k = builder.CreateString(key);
    auto v = builder.CreateString(value);
    entries.push_back(fb::CreateKeyValue(builder, k, v));
  }
  auto custom = builder.CreateVector(entries);

  fb::MessageBuilder mb(builder);
  mb.add_version(version);
  mb.add_header_type(fb::MessageHeader::RecordBatch);
  mb.add_header(rebuilt.Union());
  mb.add_body_length(body_length);
  mb.add_custom_metadata(custom);
  builder.Finish(mb.Finish());
  return {};
}

class BuilderRepacker final : public RecordBatchRepacker {
 public:
  Result<std::span<const uint8_t>> Repack(std::span<const uint8_t> message,
                                          const MetadataMap& metadata) override {
    // Drops the previous message, or what a failed call left behind, but keeps the builder's
    // memory for reuse.
    builder_.Clear();
    TAZU_RETURN_NOT_OK(RepackInto(builder_, message, metadata));
    return std::span<const uint8_t>(builder_.GetBufferPointer(), builder_.GetSize());
  }

 private:
  flatbuffers::FlatBufferBuilder builder_{1024};
};

}  // namespace

std::unique_ptr<RecordBatchRepacker> RecordBatchRepacker::Make() {
  return std::make_unique<BuilderRepacker>();
}

}  // namespace tazu_rpc::wire
