#include "tazu_rpc_s3/http_fetcher.h"

#include "ascii/case.h"
#include "tazu_rpc/http/status_text.h"
#include "tazu_rpc/wire/io.h"
#include "url/url.h"

namespace tazu_rpc_s3 {
namespace {

using tazu_rpc::Result;
using tazu_rpc::RpcError;
using tazu_rpc::external::redact_external_url;
using tazu_rpc::external::VettedAddresses;
namespace errors = tazu_rpc::errors;

std::unexpected<RpcError> Failure(std::string message) {
  return errors::Fail(RpcError::WithMessage("RuntimeError", std::move(message)));
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }
bool IsRedirect(long status) { return status >= 300 && status <= 399; }

// A Location value may hold tabs and visible ASCII only.
bool IsVisibleAscii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Reads one successful response's body under `cap`. `cap_name` names the
// cap in messages ("max_fetch_bytes", "max_bytes").
struct BodyReader {
  uint64_t cap;
  std::vector<uint8_t> bytes;
  bool over_cap = false;
  bool declared_over_cap = false;

  bool OnHead(const ResponseHead& head) {
    if (!IsSuccess(head.status)) return false;
    if (head.content_length && *head.content_length > cap) {
      declared_over_cap = true;
      return false;
    }
    // One allocation for a declared body (never above the cap): growing
    // into a payload of hundreds of MiB would copy it over and over.
    if (head.content_length) {
      bytes.reserve(static_cast<size_t>(*head.content_length));
      tazu_rpc::wire::advise_huge_pages(bytes.data(), bytes.capacity());
    }
    return true;
  }
  bool OnBody(std::span<const uint8_t> chunk) {
    if (chunk.size() > cap - bytes.size()) {
      over_cap = true;
      return false;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return true;
  }
};

// One GET of `url` (to the vetted addresses when `pinned` is given) with
// its body read under `cap`.
struct Fetched {
  BodyReader reader;
  ExchangeOutcome outcome;
};
Fetched GetOnce(const BlockingHttpClient& client, std::string_view url, uint64_t cap,
                const VettedAddresses* pinned) {
  Fetched fetched{BodyReader{cap, {}}, {}};
  HttpRequest request;
  request.url = url;
  request.pinned = pinned;
  fetched.outcome = client.Exchange(
      request, [&](const ResponseHead& head) { return fetched.reader.OnHead(head); },
      [&](std::span<const uint8_t> chunk) { return fetched.reader.OnBody(chunk); });
  return fetched;
}

// The failure of an answer that came and is no redirect to follow: a status
// other than success, a body over the cap named `cap_name` in messages, or a
// body that broke off.
Result<void> CheckAnswer(const Fetched& fetched, std::string_view url, uint64_t cap,
                         std::string_view cap_name) {
  const ResponseHead& head = fetched.outcome.head;
  if (!IsSuccess(head.status)) {
    return Failure("external GET returned " + tazu_rpc::http::StatusText(head.status) + " for " +
                   redact_external_url(url));
  }
  if (fetched.reader.declared_over_cap) {
    return Failure("external payload Content-Length " + std::to_string(*head.content_length) +
                   " exceeds " + std::string(cap_name) + "=" + std::to_string(cap));
  }
  if (fetched.reader.over_cap) {
    return Failure("external payload exceeds " + std::string(cap_name) + "=" + std::to_string(cap));
  }
  if (fetched.outcome.kind != ExchangeOutcome::Kind::kComplete) {
    return Failure("external GET body read failed");
  }
  return {};
}

}  // namespace

bool IsZstdEncoding(std::string_view value) {
  return ascii::EqualsIgnoringCase(value, "zstd");
}

std::expected<std::shared_ptr<HttpFetcher>, std::string> HttpFetcher::New() {
  auto client = default_blocking_client();
  if (!client) return std::unexpected(client.error());
  return std::make_shared<HttpFetcher>(std::move(*client));
}

Result<std::vector<uint8_t>> HttpFetcher::fetch(std::string_view url, std::optional<int32_t>,
                                                uint64_t max_bytes) {
  Fetched fetched = GetOnce(*client_, url, max_bytes, nullptr);
  if (fetched.outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
    return Failure("external GET failed for " + redact_external_url(url));
  }
  TAZU_RETURN_NOT_OK(CheckAnswer(fetched, url, max_bytes, "max_bytes"));
  return std::move(fetched.reader.bytes);
}

Result<tazu_rpc::external::FetchedPayload> HttpFetcher::fetch_with_policy(
    std::string_view url, std::optional<int32_t>, uint64_t max_fetch_bytes,
    const tazu_rpc::external::UrlValidator& validator, uint64_t max_redirects) {
  TAZU_ASSIGN_OR_RETURN(VettedAddresses vetted,
                        tazu_rpc::external::validate_external_url(validator, url));
  auto current = url::Parse(url);
  if (!current) return errors::Fail("ValueError", "URL rejected: invalid external URL");
  std::string current_text = current->href();

  for (uint64_t redirects = 0;; ++redirects) {
    Fetched fetched = GetOnce(*client_, current_text, max_fetch_bytes, &vetted);
    if (fetched.outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
      return Failure("external GET failed for " + redact_external_url(current_text));
    }
    const ResponseHead& head = fetched.outcome.head;
    if (IsRedirect(head.status)) {
      if (redirects == max_redirects) {
        return Failure("external fetch redirect limit (" + std::to_string(max_redirects) +
                       ") exceeded");
      }
      const auto location = head.header("location");
      if (!location || !IsVisibleAscii(*location)) {
        return Failure("external redirect missing Location");
      }
      auto next = url::Parse(*location, *current);
      if (!next) return Failure("external redirect has invalid Location");
      const std::string next_text = next->href();
      TAZU_ASSIGN_OR_RETURN(vetted, tazu_rpc::external::validate_external_url(validator, next_text));
      current = std::move(next);
      current_text = next_text;
      continue;
    }
    TAZU_RETURN_NOT_OK(CheckAnswer(fetched, current_text, max_fetch_bytes, "max_fetch_bytes"));
    const auto encoding = head.header("content-encoding");
    return tazu_rpc::external::FetchedPayload{std::move(fetched.reader.bytes),
                                              encoding && IsZstdEncoding(*encoding)};
  }
}

}  // namespace tazu_rpc_s3
