/*
 * Hands out pairs of upload and download URLs from the configured provider, as one Arrow batch
 * with a row for each pair. upload_url_call reuses the opening steps of the unary route, validates
 * the request, clamps the asked number, collects the URLs and writes them to an in-memory stream.
 * A provider failure becomes an error batch in that stream, while a failure of the stream itself
 * is answered with status 500. The route exists only when a provider is configured.
 */
#include "tazu_rpc/http/upload_url_route.h"

#include <algorithm>
#include <variant>

#include "arrow/builder.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/blocking.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

// The arrays are matched to the schema by position: upload, download, expiry. A changed response
// schema needs the same change here.
Result<arrow::RecordBatchPtr> LocationsBatch(const std::vector<external::UploadUrl>& urls) {
  const arrow::SchemaPtr schema = external::upload_url_response_schema();
  arrow::StringBuilder upload, download;
  // Takes the timestamp type from the schema, so that the column built here agrees with the
  // declared field.
  arrow::TimestampBuilder expires(schema->field(2)->type());
  for (const external::UploadUrl& url : urls) {
    TAZU_RETURN_NOT_OK(upload.Append(url.upload_url));
    TAZU_RETURN_NOT_OK(download.Append(url.download_url));
    TAZU_RETURN_NOT_OK(expires.Append(url.expires_at));
  }
  TAZU_ASSIGN_OR_RETURN(auto upload_array, upload.Finish());
  TAZU_ASSIGN_OR_RETURN(auto download_array, download.Finish());
  TAZU_ASSIGN_OR_RETURN(auto expires_array, expires.Finish());
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                        arrow::RecordBatch::Make(schema, static_cast<int64_t>(urls.size()),
                                                 {upload_array, download_array, expires_array}));
  return batch;
}

}  // namespace

// Falls back to one URL when the count is missing, null, of another type or without a row, instead
// of failing.
int64_t requested_upload_url_count(const arrow::RecordBatch& params) {
  const int index = params.schema()->GetFieldIndex("count");
  if (index < 0) return 1;
  const arrow::ArrayPtr& column = params.column(index);
  // The length is tested before the null check, because an empty column has no row 0 to ask about.
  if (column->type_id() != arrow::TypeId::kInt64 || column->length() < 1 || column->IsNull(0))
    return 1;
  const int64_t asked = arrow::Int64Array(column).Value(0);
  // 0 and -5 both become 1, and anything above kMaxUploadUrls becomes that limit. The caller can
  // therefore use the result as a positive, bounded size.
  return std::clamp<int64_t>(asked, 1, kMaxUploadUrls);
}

// Needs a count that is not negative, since it is cast to an unsigned size for the reservation.
// The first provider error ends the loop, and the URLs made before it are not returned.
Result<std::vector<external::UploadUrl>> collect_upload_urls(external::UploadUrlProvider& provider,
                                                             int64_t count) {
  std::vector<external::UploadUrl> urls;
  urls.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    TAZU_ASSIGN_OR_RETURN(external::UploadUrl url, provider.generate_upload_url());
    urls.push_back(std::move(url));
  }
  return urls;
}

// Up to the count, each failed check returns its own error response. After that, failures are
// collected so that they can be sent within the response schema.
HttpResponse upload_url_call(const HttpState& state, HttpRequest& http) {
  const server::RpcServer& server = *state.server;
  // The call routes' first steps without the sticky session; the provider
  // check is a safeguard, since the route is mounted only with a provider.
  std::variant<PreparedCall, HttpResponse> prepared =
      prepare_call(state, http, kUploadUrlMethod, /*with_sticky_step=*/false);
  if (auto* refused = std::get_if<HttpResponse>(&prepared)) return std::move(*refused);
  const PreparedCall& call = std::get<PreparedCall>(prepared);
  if (!state.upload_url_provider) return HttpResponse::Text(404, "upload-url not enabled");

  Result<server::Request> parsed = parse_request_from_body(call.body);
  if (!parsed) return arrow_error(state, 400, parsed.error(), "");
  const server::Request& request = *parsed;
  if (request.method != kUploadUrlMethod) {
    return arrow_error(state, 400,
                       RpcError::WithMessage("ProtocolError", "Method mismatch: expected '" +
                                                                  std::string(kUploadUrlMethod) +
                                                                  "', got '" + request.method + "'"),
                       request.request_id);
  }
  if (auto version = server::validate_protocol_version(server.protocol_version(), *request.metadata);
      !version) {
    return arrow_error(state, 400, version.error(), request.request_id);
  }
  // Comes before the count is read, so a batch that does not fit the parameter schema is refused
  // and not silently treated as a request for one URL.
  if (auto fits = server::validate_parameter_batch(*request.batch, *external::upload_url_params_schema());
      !fits) {
    return arrow_error(state, 400, fits.error(), request.request_id);
  }
  const int64_t count = requested_upload_url_count(*request.batch);

  // No guard: a provider that throws reaches the router's panic layer.
  Result<std::vector<external::UploadUrl>> urls =
      run_blocking([&] { return collect_upload_urls(*state.upload_url_provider, count); });

  const arrow::SchemaPtr schema = external::upload_url_response_schema();
  wire::VectorSink sink;
  auto writer = wire::IpcStreamWriter::Open(sink, schema);
  if (!writer) return arrow_error(state, 500, writer.error(), request.request_id);
  // Set by the provider or by building the batch; otherwise `batch` is set. The write below
  // depends on exactly one of the two being present.
  std::optional<RpcError> failure;
  arrow::RecordBatchPtr batch;
  if (!urls) {
    failure = urls.error();
  } else if (Result<arrow::RecordBatchPtr> made = LocationsBatch(*urls); !made) {
    failure = RpcError::WithMessage("RuntimeError", "upload-url batch: " + made.error().message);
  } else {
    batch = std::move(*made);
  }
  Result<void> written;
  if (failure) {
    Result<arrow::RecordBatchPtr> empty = wire::EmptyBatch(schema);
    if (!empty) return arrow_error(state, 500, empty.error(), request.request_id);
    // The error sits in the metadata of a zero-row batch, so a client reads it through the same
    // schema as a normal answer.
    written = (*writer)->WriteBatch(
        **empty, server::build_error_metadata(server.server_id(), request.request_id, *failure));
  } else {
    written = (*writer)->WriteBatch(*batch);
  }
  // The stream is ended only after a successful write, which leaves the first error in `written`
  // for the test below.
  if (written) written = (*writer)->Finish();
  if (!written) return arrow_error(state, 500, written.error(), request.request_id);
  // The cap is applied to the finished bytes, error batches included.
  return enforce_response_body_cap(call.budget.response, schema, sink.Take(), kUploadUrlMethod,
                                   server.server_id(), request.request_id);
}

void mount_upload_url_route(Router& router, const std::shared_ptr<const HttpState>& state) {
  if (!state->upload_url_provider) return;
  const std::string path = prefixed(*state, "/__upload_url__/init");
  // This path has no {method} part from which a name could be taken, so the head check is given
  // the fixed one.
  router.add(
      "POST", path, [state](HttpRequest& request) { return upload_url_call(*state, request); },
      authenticate_head_as(state, std::string(kUploadUrlMethod)));
  // Answers the preflight request that browsers send before a cross-origin POST of this content
  // type.
  router.add("OPTIONS", path,
             [state](HttpRequest& request) { return preflight(*state, request.headers); });
}

}  // namespace tazu_rpc::http
