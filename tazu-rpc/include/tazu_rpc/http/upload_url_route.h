// The upload-URL route: POST "/__upload_url__/init" (under the prefix),
// mounted only when the state has an upload-URL provider.
//
// A client that wants to send a batch too large for a request body asks
// here for presigned locations, uploads the batch itself and sends a
// pointer. The request is an Arrow IPC request naming "__upload_url__"
// with a nullable Int64 "count" (1 to 100; anything else asks for 1); the
// answer is one batch of upload_url_response_schema, one row per location.
// The route is not a method: no hook, logs, access record, cookies or
// sticky session. A provider that fails is answered 200 with the error on
// a zero-row batch and, unlike a failed call, no "x-tazu-rpc-error".
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "arrow/record_batch.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

inline constexpr std::string_view kUploadUrlMethod = "__upload_url__";
inline constexpr int64_t kMaxUploadUrls = 100;

// How many locations a parameter batch asks for: its Int64 "count" at row
// 0 when present and not null, within 1 to 100; otherwise 1.
int64_t requested_upload_url_count(const arrow::RecordBatch& params);

// `count` calls of the provider, in order; the first error ends them.
Result<std::vector<external::UploadUrl>> collect_upload_urls(external::UploadUrlProvider& provider,
                                                             int64_t count);

HttpResponse upload_url_call(const HttpState& state, HttpRequest& request);

// Mounts the route when the state has a provider.
void mount_upload_url_route(Router& router, const std::shared_ptr<const HttpState>& state);

}  // namespace tazu_rpc::http
