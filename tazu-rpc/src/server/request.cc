/*
 * Turns the first batch of a request stream and its metadata into a Request, and checks it against
 * what the server expects. from_read_batch() checks the envelope alone, before any method is
 * known. The two validate functions need the method's schema or the server's protocol version, so
 * the serve loop calls them later. Each failure comes back as an error value that can be answered
 * to the client.
 */
#include "tazu_rpc/server/request.h"

#include <memory>

#include "tazu_rpc/debug_text.h"

namespace tazu_rpc::server {
namespace {

// The pointer refers into `map`, so it must not be used after the map is gone; null means that the
// key is absent, which differs from an empty value.
const std::string* Find(const MetadataMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// "2.5.1" gives "2", and "3" without a dot gives "3". The part is compared as text, so "02" and
// "2" differ.
std::string_view MajorPart(std::string_view version) {
  const size_t dot = version.find('.');
  return dot == std::string_view::npos ? version : version.substr(0, dot);
}

RpcError OneRowError(int64_t rows) {
  return RpcError::WithMessage("ProtocolError",
                               "Expected 1 row in request batch, got " + std::to_string(rows));
}

}  // namespace

Result<Request> Request::from_read_batch(arrow::RecordBatchPtr batch, MetadataMap metadata) {
  static constexpr std::string_view kMissingMethod =
      "Missing 'tazu_rpc.method' in request batch custom_metadata.";
  if (metadata.empty()) return errors::Fail("ProtocolError", kMissingMethod);
  // Checked before the keys are looked up, so bad text is reported as such and not as a missing
  // method.
  if (Find(metadata, kInvalidUtf8MarkerKey) != nullptr) {
    return errors::Fail("ProtocolError", "Invalid UTF-8 in request batch custom_metadata");
  }
  const std::string* method = Find(metadata, kMethodKey);
  if (method == nullptr) return errors::Fail("ProtocolError", kMissingMethod);
  const std::string* version = Find(metadata, kRequestVersionKey);
  if (version == nullptr) {
    return errors::Fail(RpcError::WithMessage("VersionError",
                                              "Missing 'tazu_rpc.request_version' in request batch custom_metadata. "
                                              "Set it to " +
                                                  DebugQuote(kRequestVersion) + "."));
  }
  if (*version != kRequestVersion) {
    return errors::Fail(RpcError::WithMessage(
        "VersionError", "Unsupported request version " + DebugQuote(*version) + ", expected " +
                            DebugQuote(kRequestVersion) + "."));
  }
  // A batch with columns must have one row, each column holding one argument: two columns and
  // three rows fail with "got 3". A batch without columns, or with the location key in its
  // metadata, passes here with any row count.
  if (batch->schema()->num_fields() > 0 && Find(metadata, kLocationKey) == nullptr &&
      batch->num_rows() != 1) {
    return errors::Fail(OneRowError(batch->num_rows()));
  }
  Request request;
  request.method = *method;
  // The request id and the protocol are optional. When absent the fields keep their defaults, and
  // the serve loop refuses an empty protocol itself.
  if (const std::string* id = Find(metadata, "tazu_rpc.request_id")) request.request_id = *id;
  if (const std::string* protocol = Find(metadata, kProtocolKey)) request.protocol = *protocol;
  request.batch = std::move(batch);
  // Moved last, because the lookups above still read from `metadata`.
  request.metadata = std::make_shared<const MetadataMap>(std::move(metadata));
  return request;
}

// Returns null when the batch has no such column, so callers must test the result.
arrow::ArrayPtr Request::column(std::string_view name) const {
  const int index = batch->schema()->GetFieldIndex(name);
  return index < 0 ? nullptr : batch->column(index);
}

Result<void> validate_parameter_batch(const arrow::RecordBatch& batch, const arrow::Schema& expected) {
  const arrow::Schema& actual = *batch.schema();
  bool same = actual.num_fields() == expected.num_fields();
  // Fields are compared by position, so the same fields in another order do not match. `same`
  // starts as the comparison of the counts and stops the loop, which keeps i within both schemas.
  for (int i = 0; same && i < expected.num_fields(); ++i) {
    same = arrow::FieldEquals(expected.field(i), actual.field(i), /*check_metadata=*/true);
  }
  if (!same) {
    return errors::Fail(RpcError::WithMessage(
        "TypeError",
        "parameter schema mismatch: expected " + expected.ToString() + ", got " + actual.ToString()));
  }
  // Repeats the row check without the exemption for located batches that from_read_batch() makes,
  // so the batch given here must hold the arguments themselves.
  if (expected.num_fields() > 0 && batch.num_rows() != 1) {
    return errors::Fail(OneRowError(batch.num_rows()));
  }
  return {};
}

// Refuses only a known difference: a server without a version, or a client that sends none,
// passes. Client "2.1" fits server "2.7", while client "3.0" does not.
Result<void> validate_protocol_version(std::string_view server_version, const MetadataMap& metadata) {
  if (server_version.empty() || metadata.empty()) return {};
  const std::string* client = Find(metadata, kProtocolVersionKey);
  if (client == nullptr) return {};
  if (MajorPart(*client) == MajorPart(server_version)) return {};
  return errors::Fail(RpcError::WithMessage(
      "VersionError", "protocol_version mismatch: client " + DebugQuote(*client) +
                          " is incompatible with server " + DebugQuote(server_version)));
}

}  // namespace tazu_rpc::server
