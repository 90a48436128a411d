/*
 * Serialises a schema and at most one record batch into a complete Arrow IPC stream held in
 * memory. The schema is written first, then the batch's dictionaries, the batch and the end mark,
 * all appended to one vector through VectorOutput. Any failure returns the step it happened in,
 * and the bytes gathered so far are dropped.
 */
#include "wire/ipc_bytes.h"

#include "arrow/ipc/writer.h"

namespace tazu_rpc::internal {
namespace {

class VectorOutput final : public arrow::ipc::OutputStream {
 public:
  // The vector is borrowed and must outlive this object.
  explicit VectorOutput(std::vector<uint8_t>* out) : out_(out) {}
  arrow::Result<void> Write(const uint8_t* data, int64_t size) override {
    out_->insert(out_->end(), data, data + size);
    return arrow::Ok();
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

std::expected<std::vector<uint8_t>, IpcBytesError> IpcStreamBytes(const arrow::Schema& schema,
                                                                  const arrow::RecordBatch* batch) {
  std::vector<uint8_t> bytes;
  VectorOutput out(&bytes);
  const arrow::ipc::WriteOptions options;
  arrow::ipc::DictionaryTracker tracker(/*allow_replacement=*/true);
  auto fail = [](IpcStep step, arrow::Error error) {
    return std::unexpected(IpcBytesError{step, std::move(error)});
  };

  // The same tracker serves the schema and the batch, so dictionary ids assigned here still hold
  // below.
  auto schema_message = arrow::ipc::EncodeSchema(schema, &tracker, options);
  if (!schema_message) return fail(IpcStep::kOpen, std::move(schema_message).error());
  if (auto ok = arrow::ipc::WriteFramedMessage(*schema_message, options, &out); !ok) {
    return fail(IpcStep::kOpen, std::move(ok).error());
  }
  // A null batch is valid and gives a stream of schema and end mark only.
  if (batch != nullptr) {
    auto encoded = arrow::ipc::EncodeRecordBatch(*batch, &tracker, options);
    if (!encoded) return fail(IpcStep::kWriteBatch, std::move(encoded).error());
    // Dictionaries go ahead of the batch because its indices refer to them.
    for (const auto& dictionary : encoded->dictionaries) {
      if (auto ok = arrow::ipc::WriteFramedMessage(dictionary, options, &out); !ok) {
        return fail(IpcStep::kWriteBatch, std::move(ok).error());
      }
    }
    if (auto ok = arrow::ipc::WriteFramedMessage(encoded->record_batch, options, &out); !ok) {
      return fail(IpcStep::kWriteBatch, std::move(ok).error());
    }
  }
  static constexpr uint8_t kEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  if (auto ok = out.Write(kEndOfStream, sizeof kEndOfStream); !ok) {
    return fail(IpcStep::kFinish, std::move(ok).error());
  }
  return bytes;
}

}  // namespace tazu_rpc::internal
