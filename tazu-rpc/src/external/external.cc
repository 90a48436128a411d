#include "tazu_rpc/external/external.h"

#include <zstd.h>

#include <cctype>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::external {
namespace {

thread_local uint64_t externalized_bytes_on_thread = 0;

bool IsLocationKey(const std::string& key) {
  return key == kLocationKey || key == kLocationSha256Key || key == kLocationSourceKey ||
         key == kLocationFetchMsKey;
}

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // without user info
  std::string host;       // lower case, brackets kept for IPv6 literals
  std::string path;
  bool had_authority = false;
};

// A small parse of an absolute URL, enough to check its scheme and host and
// to redact it; anything it cannot split is not a URL.
std::optional<UrlParts> SplitUrl(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    parts.had_authority = true;
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    parts.authority = std::string(authority);
    std::string_view host = authority;
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') == std::string_view::npos ? host.size()
                                                                       : host.find(']') + 1);
    } else if (const size_t port = host.rfind(':'); port != std::string_view::npos) {
      host = host.substr(0, port);
    }
    for (char c : host) parts.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return parts;
}

std::string Redacted(std::string_view url) {
  const auto parts = SplitUrl(url);
  if (!parts) return "<invalid external URL>";
  return parts->scheme + ":" + (parts->had_authority ? "//" + parts->authority : "") + parts->path;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Result<std::vector<uint8_t>> Compress(const std::vector<uint8_t>& stream, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return errors::Fail("RuntimeError", "zstd encoder: cannot allocate a context");
  if (size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
      ZSTD_isError(r)) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", std::string("zstd encoder: ") + ZSTD_getErrorName(r)));
  }
  if (size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1); ZSTD_isError(r)) {
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", std::string("zstd contentsize: ") + ZSTD_getErrorName(r)));
  }
  std::vector<uint8_t> out(ZSTD_compressBound(stream.size()));
  const size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), stream.data(), stream.size());
  if (ZSTD_isError(n)) {
    return errors::Fail(
        RpcError::WithMessage("RuntimeError", std::string("zstd encode: ") + ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

}  // namespace

ExternalLocationConfig ExternalLocationConfig::New(std::shared_ptr<ExternalStorage> storage,
                                                   std::shared_ptr<Fetcher> fetcher) {
  ExternalLocationConfig config;
  config.storage = std::move(storage);
  config.fetcher = std::move(fetcher);
  config.url_validator = default_external_url_validator;
  return config;
}

Result<void> default_external_url_validator(std::string_view url) {
  const auto parts = SplitUrl(url);
  if (!parts) {
    return errors::Fail(RpcError::WithMessage(
        "ValueError", "invalid external location URL: not an absolute URL"));
  }
  if (parts->scheme != "https") {
    return errors::Fail("ValueError", "external location URL must be https://");
  }
  if (parts->host.empty()) return errors::Fail("ValueError", "external location URL has no host");
  if (parts->host == "localhost" || parts->host.ends_with(".localhost")) {
    return errors::Fail("ValueError", "external location host is not publicly routable");
  }
  return {};
}

Result<void> validate_external_url(const UrlValidator& validator, std::string_view url) {
  Result<void> verdict = validator ? validator(url) : default_external_url_validator(url);
  if (verdict) return verdict;
  RpcError error = std::move(verdict).error();
  if (!url.empty()) {
    const std::string redacted = Redacted(url);
    ReplaceAll(error.message, url, redacted);
    ReplaceAll(error.traceback, url, redacted);
  }
  return errors::Fail(std::move(error));
}

Result<std::optional<PreparedExternalBatch>> prepare_externalized_batch(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema,
    const MetadataMap* metadata, const ExternalLocationConfig& config, bool force) {
  if (batch->num_rows() == 0) return std::nullopt;
  MetadataMap kept;
  if (metadata != nullptr) {
    for (const auto& [key, value] : *metadata) {
      if (!IsLocationKey(key)) kept.emplace(key, value);
    }
  }
  TAZU_ASSIGN_OR_RETURN(std::vector<uint8_t> stream,
                        wire::WriteOneBatchAs(*batch, schema, kept.empty() ? nullptr : &kept));
  if (!force && stream.size() < config.externalize_threshold_bytes) return std::nullopt;

  PreparedExternalBatch prepared;
  const std::string_view bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
  prepared.sha256_hex = crypto::Sha256Hex({bytes});
  prepared.ipc_length = stream.size();
  if (config.compression) {
    TAZU_ASSIGN_OR_RETURN(prepared.payload, Compress(stream, *config.compression));
  } else {
    prepared.payload = std::move(stream);
  }
  TAZU_ASSIGN_OR_RETURN(prepared.pointer_batch, wire::EmptyBatch(schema));
  prepared.metadata = std::move(kept);
  return prepared;
}

Result<PointerBatch> upload_prepared(PreparedExternalBatch prepared,
                                     const ExternalLocationConfig& config) {
  // Counted before the upload: a failed upload still moved bytes.
  externalized_bytes_on_thread += prepared.payload.size();
  if (!config.storage) return errors::Fail("RuntimeError", "external location has no storage");
  TAZU_ASSIGN_OR_RETURN(std::string url, config.storage->upload(prepared.payload, config.compression));
  TAZU_RETURN_NOT_OK(validate_external_url(config.url_validator, url));
  PointerBatch pointer;
  pointer.batch = std::move(prepared.pointer_batch);
  pointer.metadata = std::move(prepared.metadata);
  pointer.metadata[std::string(kLocationKey)] = std::move(url);
  pointer.metadata[std::string(kLocationSha256Key)] = std::move(prepared.sha256_hex);
  return pointer;
}

Result<std::optional<PointerBatch>> maybe_externalize_batch(const arrow::RecordBatchPtr& batch,
                                                            const arrow::SchemaPtr& schema,
                                                            const MetadataMap* metadata,
                                                            const ExternalLocationConfig& config) {
  TAZU_ASSIGN_OR_RETURN(auto prepared,
                        prepare_externalized_batch(batch, schema, metadata, config, false));
  if (!prepared) return std::nullopt;
  TAZU_ASSIGN_OR_RETURN(PointerBatch pointer, upload_prepared(std::move(*prepared), config));
  return pointer;
}

ExternalizedScope ExternalizedScope::New() {
  ExternalizedScope scope(externalized_bytes_on_thread);
  externalized_bytes_on_thread = 0;
  return scope;
}

uint64_t ExternalizedScope::finish() {
  const uint64_t counted = externalized_bytes_on_thread;
  externalized_bytes_on_thread = saved_;
  return counted;
}

}  // namespace tazu_rpc::external
