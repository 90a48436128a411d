// MessageView: the metadata of one encapsulated message - a Message
// flatbuffer that passed VerifyMessage (message_verifier.h) - as the
// decoders take it, without the generated tables; and the constants of the
// encapsulated message format.
#pragma once

#include <cstdint>
#include <string>

namespace arrow::ipc {

// Framing constants of the encapsulated message format.
inline constexpr uint32_t kContinuationMarker = 0xFFFFFFFFu;
// Every buffer of a body this layer writes starts at a multiple of this.
inline constexpr int64_t kIpcAlignment = 64;

// Versions of the metadata format, numbered as the format numbers them.
enum class MetadataVersion : int16_t { V1 = 0, V2 = 1, V3 = 2, V4 = 3, V5 = 4 };

// The header tags of a Message, numbered as the format numbers them. A
// verified message may carry a tag beyond kSparseTensor.
enum class MessageType : uint8_t {
  kNone = 0,
  kSchema = 1,
  kDictionaryBatch = 2,
  kRecordBatch = 3,
  kTensor = 4,
  kSparseTensor = 5,
};

// "NONE", "Schema", "DictionaryBatch", "RecordBatch", "Tensor",
// "SparseTensor", or "<UNKNOWN n>" for any other tag.
std::string MessageHeaderName(uint8_t header_type);

class MessageView {
 public:
  // The view trusts every offset in `verified_metadata`, which must have
  // passed VerifyMessage and outlive the view.
  explicit MessageView(const uint8_t* verified_metadata) : metadata_(verified_metadata) {}

  const uint8_t* metadata() const { return metadata_; }
  MessageType type() const;
  MetadataVersion version() const;
  int64_t body_length() const;

 private:
  const uint8_t* metadata_;
};

}  // namespace arrow::ipc
