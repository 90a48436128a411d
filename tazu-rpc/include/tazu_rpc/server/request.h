// Request: one decoded call, and the checks every transport applies to a
// request batch before a method runs.
//
// A call arrives as one record batch whose columns are the parameters and
// whose custom metadata is the envelope (the request-side keys below).
// Request::from_read_batch validates the envelope; validate_protocol_version
// and validate_parameter_batch are applied by the routing (the serve loop, the
// HTTP transport) once the protocol and the method are known.
#pragma once

#include <string>
#include <string_view>

#include "arrow/array.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/wire/reader.h"

namespace tazu_rpc::server {

inline constexpr std::string_view kMethodKey = "tazu_rpc.method";
inline constexpr std::string_view kRequestVersionKey = "tazu_rpc.request_version";
inline constexpr std::string_view kProtocolKey = "tazu_rpc.protocol";
inline constexpr std::string_view kProtocolVersionKey = "tazu_rpc.protocol_version";
inline constexpr std::string_view kLocationKey = "tazu_rpc.location";
// Added by the IPC readers (never by clients) when a message's metadata was
// not valid UTF-8.
using wire::kInvalidUtf8MarkerKey;
// The only request envelope version this server speaks.
inline constexpr std::string_view kRequestVersion = "1";

// Built once per call; never changed afterwards.
struct Request {
  // Value of `tazu_rpc.method` (may be empty).
  std::string method;
  // Value of `tazu_rpc.protocol`; empty when absent.
  std::string protocol;
  // Value of `tazu_rpc.request_id`; empty when absent.
  std::string request_id;
  // The parameter batch as received.
  arrow::RecordBatchPtr batch;
  // The complete custom metadata of the request batch, envelope included.
  SharedMetadata metadata;

  // Checks, in order: a non-empty map; no invalid-UTF-8 marker; a method key;
  // request version exactly "1"; exactly one row when the batch has fields
  // (deferred for a pointer batch that carries `tazu_rpc.location`). The
  // first failure is answered.
  static Result<Request> from_read_batch(arrow::RecordBatchPtr batch, MetadataMap metadata);

  // The column of the first field named exactly `name`, or null.
  arrow::ArrayPtr column(std::string_view name) const;
};

// Same field count and, in order, the same shared field or equal name, type,
// nullability and field metadata (schema-level metadata is not compared);
// then exactly one row when `expected` has fields.
Result<void> validate_parameter_batch(const arrow::RecordBatch& batch, const arrow::Schema& expected);

// Compares the major parts (text before the first '.') of the server's
// version and the request's `tazu_rpc.protocol_version`, as bytes. Succeeds
// when the server has no version or the request names none.
Result<void> validate_protocol_version(std::string_view server_version, const MetadataMap& metadata);

}  // namespace tazu_rpc::server
