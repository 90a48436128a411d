/*
 * Turns typed answers into one-row response batches and keeps them within a size limit. An encoded
 * stream is wrapped as a single binary cell, and a cheap estimate tells whether the wrapped form
 * is certain to fit. The helpers that answer with a new session or statement close it again when
 * the answer can't be built, because the client would never learn its id.
 */
#include "corvane_server/service/typed_glue.h"

#include <cstring>
#include <limits>
#include <memory>

#include "arrow/array.h"
#include "arrow/array_data.h"
#include "arrow/buffer.h"
#include "corvane_server/service/frame.h"

namespace corvane_server::service {

namespace responses = corvane_protocol::responses;

// The smaller of the call's budget and kMaxTypedIpcBytes. A call without a budget gets the cap,
// and a budget of 0 stays 0.
uint64_t response_limit(const tazu_rpc::server::CallContext& context) {
  if (context.response_budget && *context.response_budget < kMaxTypedIpcBytes) {
    return *context.response_budget;
  }
  return kMaxTypedIpcBytes;
}

corvane_protocol::Result<arrow::RecordBatchPtr> result_envelope(std::vector<uint8_t> stream) {
  // The encoder's limit keeps the stream at or below kMaxTypedIpcBytes, well
  // inside the 32-bit offsets of Binary.
  const auto length = static_cast<int32_t>(stream.size());
  // One binary value needs two offsets, its start and its end: a stream of 10 bytes gives 0 and
  // 10.
  auto offsets = arrow::Buffer::Allocate(2 * sizeof(int32_t));
  if (!offsets)
    return corvane_protocol::Fail(corvane_protocol::ProtocolError::IpcSchema(offsets.error()));
  const int32_t bounds[2] = {0, length};
  std::memcpy((*offsets)->mutable_data(), bounds, sizeof(bounds));
  // The vector moves into a shared owner that the buffer holds on to, so the bytes are wrapped
  // without a copy and live as long as the array. The length had to be read before this move.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(stream));
  arrow::BufferPtr values = arrow::Buffer::Wrap(owner, owner->data(), length);
  // The null first buffer means no validity bitmap, so the single value is not null.
  arrow::ArrayDataPtr data = arrow::ArrayData::Make(
      arrow::binary(), 1, {nullptr, arrow::BufferPtr(std::move(*offsets)), std::move(values)});
  auto batch = arrow::RecordBatch::Make(responses::UnaryResponseSchema(), 1,
                                        {arrow::MakeArray(std::move(data))});
  if (!batch)
    return corvane_protocol::Fail(corvane_protocol::ProtocolError::IpcSchema(batch.error()));
  return std::move(*batch);
}

// A true answer is a promise, a false one only means that the estimate can't tell.
bool envelope_surely_fits(uint64_t stream_size, uint64_t limit) {
  // The empty envelope's stream, measured once; a margin above the padding
  // so that the bound never depends on the encoder's details.
  static const uint64_t empty = [] {
    auto envelope = result_envelope({});
    if (!envelope) return std::numeric_limits<uint64_t>::max();
    auto bytes = corvane_protocol::EncodeBatchIpc(**envelope, kMaxTypedIpcBytes);
    return bytes ? static_cast<uint64_t>(bytes->size()) : std::numeric_limits<uint64_t>::max();
  }();
  constexpr uint64_t kMargin = 256;
  // Both tests come before the subtraction below, which is unsigned and would wrap. A failed
  // measurement stored the largest value, which fails here for any limit.
  if (empty > limit || limit - empty < kMargin) return false;
  // With an empty envelope of 300 bytes and a limit of 1000, 444 bytes remain: a stream of 444
  // passes and one of 445 does not.
  return stream_size <= limit - empty - kMargin;
}

// Uses the fixed cap, not the call's budget.
tazu_rpc::Result<arrow::RecordBatchPtr> update_response(std::optional<int64_t> rows_affected) {
  auto answer = typed_response(responses::UpdateResponse{rows_affected}, kMaxTypedIpcBytes);
  if (!answer) return std::unexpected(protocol_error(answer.error()));
  return std::move(*answer);
}

tazu_rpc::Result<arrow::RecordBatchPtr> session_response_or_close(std::string session_id, uint64_t limit,
                                                                  session::SessionManager& manager,
                                                                  const std::string& principal) {
  // The id is copied into the response because closing still needs it. The encoding error is what
  // gets reported, whatever the close returns.
  auto answer = guarded_typed_response(responses::SessionResponse{session_id}, limit);
  if (!answer) {
    (void)manager.close(session_id, principal);
    return std::unexpected(protocol_error(answer.error()));
  }
  return std::move(*answer);
}

tazu_rpc::Result<arrow::RecordBatchPtr> statement_response_or_close(responses::StatementResponse response,
                                                                    uint64_t limit,
                                                                    session::Session& session,
                                                                    const std::string& statement_id) {
  auto answer = guarded_typed_response(std::move(response), limit);
  if (!answer) {
    (void)session.close_statement(statement_id);
    return std::unexpected(protocol_error(answer.error()));
  }
  return std::move(*answer);
}

// Closes nothing on failure and returns the protocol error unconverted, so both are left to the
// caller.
corvane_protocol::Result<arrow::RecordBatchPtr> partitions_response(responses::PartitionsResponse response,
                                                                    uint64_t limit) {
  return guarded_typed_response(std::move(response), limit);
}

}  // namespace corvane_server::service
