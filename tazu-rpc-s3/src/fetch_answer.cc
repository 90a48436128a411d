#include "fetch_answer.h"

#include <algorithm>

#include "tazu_rpc/external/url_validation.h"
#include "tazu_rpc/http/status_text.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc_s3::detail {
namespace {

using tazu_rpc::RpcError;

std::unexpected<RpcError> Failure(std::string message) {
  return tazu_rpc::errors::Fail(RpcError::WithMessage("RuntimeError", std::move(message)));
}

// A Location value may hold tabs and visible ASCII only.
bool IsVisibleAscii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool BodyReader::OnHead(const ResponseHead& head) {
  if (!IsSuccess(head.status)) return false;
  if (head.content_length && *head.content_length > cap) {
    declared_over_cap = true;
    return false;
  }
  // One allocation for a declared body (never above the cap): growing
  // into a payload of hundreds of MiB would copy it over and over. The
  // length is the server's word and the cap may be set far above memory,
  // so no more than kMaxReservedBodyBytes is set aside before bytes come.
  if (head.content_length) {
    bytes.reserve(static_cast<size_t>(std::min(*head.content_length, kMaxReservedBodyBytes)));
    tazu_rpc::wire::advise_huge_pages(bytes.data(), bytes.capacity());
  }
  return true;
}

bool BodyReader::OnBody(std::span<const uint8_t> chunk) {
  if (chunk.size() > cap - bytes.size()) {
    over_cap = true;
    return false;
  }
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  digest.Update(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  return true;
}

std::string BodyReader::DigestHex() {
  const std::array<uint8_t, 32> sum = digest.Finish();
  return tazu_rpc::crypto::LowerHex(sum.data(), sum.size());
}

tazu_rpc::Result<void> CheckAnswer(const ExchangeOutcome& outcome, const BodyReader& reader,
                                   std::string_view url, std::string_view cap_name) {
  const ResponseHead& head = outcome.head;
  if (!IsSuccess(head.status)) {
    return Failure("external GET returned " + tazu_rpc::http::StatusText(head.status) + " for " +
                   tazu_rpc::external::redact_external_url(url));
  }
  if (reader.declared_over_cap) {
    return Failure("external payload Content-Length " + std::to_string(*head.content_length) +
                   " exceeds " + std::string(cap_name) + "=" + std::to_string(reader.cap));
  }
  if (reader.over_cap) {
    return Failure("external payload exceeds " + std::string(cap_name) + "=" +
                   std::to_string(reader.cap));
  }
  if (outcome.kind != ExchangeOutcome::Kind::kComplete) {
    return Failure("external GET body read failed");
  }
  return {};
}

tazu_rpc::Result<url::Url> RedirectTarget(const ResponseHead& head, const url::Url& current) {
  const auto location = head.header("location");
  if (!location || !IsVisibleAscii(*location)) return Failure("external redirect missing Location");
  auto next = url::Parse(*location, current);
  if (!next) return Failure("external redirect has invalid Location");
  return std::move(*next);
}

}  // namespace tazu_rpc_s3::detail
