#include "tazu_rpc_s3/http_fetcher.h"

#include "ascii/case.h"
#include "tazu_rpc/crypto/digest.h"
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

// Reads one successful response's body under `cap`.
struct BodyReader {
  uint64_t cap;
  std::vector<uint8_t> bytes;
  bool over_cap = false;
  bool declared_over_cap = false;
  // Fed as the body arrives, while its bytes are still in cache.
  tazu_rpc::crypto::Sha256Stream digest;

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
    digest.Update(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    return true;
  }
  std::string DigestHex() {
    const std::array<uint8_t, 32> sum = digest.Finish();
    return tazu_rpc::crypto::LowerHex(sum.data(), sum.size());
  }
};

// One GET of `url` (to the vetted addresses when `pinned` is given) with
// its body read into `reader`.
ExchangeOutcome GetOnce(const BlockingHttpClient& client, std::string_view url,
                        const VettedAddresses* pinned, BodyReader& reader) {
  HttpRequest request;
  request.url = url;
  request.pinned = pinned;
  return client.Exchange(
      request, [&](const ResponseHead& head) { return reader.OnHead(head); },
      [&](std::span<const uint8_t> chunk) { return reader.OnBody(chunk); });
}

// The failure of an answer that came and is no redirect to follow: a status
// other than success, a body over the cap named `cap_name` in messages, or a
// body that broke off.
Result<void> CheckAnswer(const ExchangeOutcome& outcome, const BodyReader& reader,
                         std::string_view url, std::string_view cap_name) {
  const ResponseHead& head = outcome.head;
  if (!IsSuccess(head.status)) {
    return Failure("external GET returned " + tazu_rpc::http::StatusText(head.status) + " for " +
                   redact_external_url(url));
  }
  if (reader.declared_over_cap) {
    return Failure("external payload Content-Length " + std::to_string(*head.content_length) +
                   " exceeds " + std::string(cap_name) + "=" + std::to_string(reader.cap));
  }
  if (reader.over_cap) {
    return Failure("external payload exceeds " + std::string(cap_name) + "=" + std::to_string(reader.cap));
  }
  if (outcome.kind != ExchangeOutcome::Kind::kComplete) {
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
  BodyReader reader{max_bytes, {}};
  const ExchangeOutcome outcome = GetOnce(*client_, url, nullptr, reader);
  if (outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
    return Failure("external GET failed for " + redact_external_url(url));
  }
  TAZU_RETURN_NOT_OK(CheckAnswer(outcome, reader, url, "max_bytes"));
  return std::move(reader.bytes);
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
    BodyReader reader{max_fetch_bytes, {}};
    const ExchangeOutcome outcome = GetOnce(*client_, current_text, &vetted, reader);
    if (outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
      return Failure("external GET failed for " + redact_external_url(current_text));
    }
    const ResponseHead& head = outcome.head;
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
    TAZU_RETURN_NOT_OK(CheckAnswer(outcome, reader, current_text, "max_fetch_bytes"));
    const auto encoding = head.header("content-encoding");
    std::string digest = reader.DigestHex();
    return tazu_rpc::external::FetchedPayload{std::move(reader.bytes),
                                              encoding && IsZstdEncoding(*encoding), std::move(digest)};
  }
}

}  // namespace tazu_rpc_s3
