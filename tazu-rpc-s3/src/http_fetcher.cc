/*
 * Downloads an external object by GET, either in a single request or hop by hop through redirects
 * that the caller's validator has to accept. Both ways send their requests through GetOnce, where
 * a BodyReader may decline an answer by its head or stop it at the cap. The outcome is then judged
 * in order: no answer, a redirect if those are followed, then CheckAnswer. Only after CheckAnswer
 * passes may the reader's bytes be used, since a stopped read leaves partial ones.
 */
#include "tazu_rpc_s3/http_fetcher.h"

#include "ascii/case.h"
#include "fetch_answer.h"
#include "url/url.h"

namespace tazu_rpc_s3 {
namespace {

using tazu_rpc::Result;
using tazu_rpc::RpcError;
using tazu_rpc::external::redact_external_url;
using tazu_rpc::external::VettedAddresses;
using detail::BodyReader;
using detail::CheckAnswer;
using detail::IsRedirect;
namespace errors = tazu_rpc::errors;

std::unexpected<RpcError> Failure(std::string message) {
  return errors::Fail(RpcError::WithMessage("RuntimeError", std::move(message)));
}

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
  BodyReader reader{.cap = max_bytes};
  const ExchangeOutcome outcome = GetOnce(*client_, url, nullptr, reader);
  // Tested first, because without a response there is no status for CheckAnswer to judge.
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
  // Requests use the parsed URL's own text, which may differ from the caller's spelling.
  std::string current_text = current->href();

  for (uint64_t redirects = 0;; ++redirects) {
    // Each hop gets a new reader, so bytes and digest start empty and the cap applies afresh.
    BodyReader reader{.cap = max_fetch_bytes};
    const ExchangeOutcome outcome = GetOnce(*client_, current_text, &vetted, reader);
    if (outcome.kind == ExchangeOutcome::Kind::kNoResponse) {
      return Failure("external GET failed for " + redact_external_url(current_text));
    }
    const ResponseHead& head = outcome.head;
    // This must precede CheckAnswer, which fails any status outside 2xx. Every 3xx counts, so a
    // 304 without a Location fails as a bad redirect.
    if (IsRedirect(head.status)) {
      // With max_redirects of 2, up to three requests go out, and a redirect in the third answer
      // fails. With 0, the first redirect does.
      if (redirects == max_redirects) {
        return Failure("external fetch redirect limit (" + std::to_string(max_redirects) +
                       ") exceeded");
      }
      TAZU_ASSIGN_OR_RETURN(url::Url next, detail::RedirectTarget(head, *current));
      const std::string next_text = next.href();
      // The addresses change together with the URL: the next request must connect to those vetted
      // for the new target, not for the previous host.
      TAZU_ASSIGN_OR_RETURN(vetted, tazu_rpc::external::validate_external_url(validator, next_text));
      current = std::move(next);
      current_text = next_text;
      continue;
    }
    TAZU_RETURN_NOT_OK(CheckAnswer(outcome, reader, current_text, "max_fetch_bytes"));
    const auto encoding = head.header("content-encoding");
    // The digest covers the bytes as received, so for a zstd object it is that of the compressed
    // frame.
    std::string digest = reader.DigestHex();
    return tazu_rpc::external::FetchedPayload{std::move(reader.bytes),
                                              encoding && IsZstdEncoding(*encoding), std::move(digest)};
  }
}

}  // namespace tazu_rpc_s3
