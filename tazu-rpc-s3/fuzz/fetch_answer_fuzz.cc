// Fuzz target over the fetcher's handling of an object store's answer: the
// head lines as curl hands them over, the body under the cap, the answer's
// verdict and a redirect's Location.
//
// Byte 0 picks the cap, byte 1 the status and whether the body arrived
// whole, byte 2 the body's chunk size; then the head lines up to an empty
// line, and the rest is the body. Oracles:
//   - the head keeps each field line once (name in lower case, value without
//     surrounding blanks), a status line drops what came before, and the
//     Content-Length is read exactly when it is 1 to 19 digits;
//   - the body never passes the cap, the read stops exactly when it would,
//     a declared length over the cap stops it before the body, and the
//     digest is that of the bytes kept;
//   - the verdict names its cause, and no message quotes the URL's query;
//   - a redirect target is an absolute URL that reads back to itself.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fetch_answer.h"
#include "response_head_reader.h"
#include "tazu_rpc/crypto/digest.h"

namespace {

using namespace tazu_rpc_s3;
using namespace tazu_rpc_s3::detail;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kCaps[] = {
    0,         1, 2, 1024, 65'536, uint64_t{1} << 31, uint64_t{1} << 62, (uint64_t{1} << 63) - 1,
    UINT64_MAX};
constexpr long kStatuses[] = {0,   100, 199, 200, 204, 299, 300, 301,      302,
                              307, 399, 400, 404, 500, 999, -1,  LONG_MAX, LONG_MIN};
constexpr size_t kChunks[] = {1, 2, 7, 4096, 65'536};
constexpr std::string_view kUrl = "https://bucket.example/dir/object?X-Amz-Signature=topsecret";

std::string_view Blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::optional<uint64_t> ReferenceLength(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t cap = kCaps[data[0] % std::size(kCaps)];
  const long status = kStatuses[(data[1] & 0x7F) % std::size(kStatuses)];
  const bool whole = (data[1] & 0x80) == 0;
  const size_t chunk = kChunks[data[2] % std::size(kChunks)];
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  // The head, line by line, each with its line end as curl passes it.
  ResponseHead head;
  size_t fields = 0;
  while (true) {
    const size_t end = input.find('\n');
    const std::string_view line =
        input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    const HeadLine kind = ReadHeadLine(line, head);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (kind == HeadLine::kEnd) {
      Require(bare.empty());
      break;
    }
    if (kind == HeadLine::kStatus) {
      Require(bare.starts_with("HTTP/") && head.headers.empty());
      fields = 0;
    } else {
      Require(!bare.empty() && !bare.starts_with("HTTP/"));
      const size_t colon = bare.find(':');
      if (colon != std::string_view::npos) {
        ++fields;
        const auto& [name, value] = head.headers.back();
        Require(name.size() == colon &&
                name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
        Require(value == Blanks(bare.substr(colon + 1)));
      }
    }
    Require(head.headers.size() == fields);
    if (input.empty()) break;
  }
  FinishHead(head, status);
  Require(head.status == status);
  const auto declared = head.header("content-length");
  Require(head.content_length == (declared ? ReferenceLength(*declared) : std::nullopt));

  // The body, in chunks, as far as the reader lets it.
  BodyReader reader{.cap = cap};
  const bool read_on = reader.OnHead(head);
  Require(read_on == (IsSuccess(status) && !(head.content_length && *head.content_length > cap)));
  Require(reader.declared_over_cap ==
          (IsSuccess(status) && head.content_length && *head.content_length > cap));
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  size_t offered = 0;
  bool stopped = false;
  if (read_on) {
    for (size_t at = 0; at < body.size(); at += chunk) {
      const auto piece = body.subspan(at, std::min(chunk, body.size() - at));
      const bool more = reader.OnBody(piece);
      Require(more == (offered + piece.size() <= cap));
      if (!more) {
        stopped = true;
        break;
      }
      offered += piece.size();
    }
  }
  Require(reader.bytes.size() == offered && offered <= cap && reader.over_cap == stopped);
  Require(std::equal(reader.bytes.begin(), reader.bytes.end(), body.begin()));
  Require(reader.DigestHex() ==
          tazu_rpc::crypto::Sha256Hex({std::string_view(
              reinterpret_cast<const char*>(reader.bytes.data()), reader.bytes.size())}));

  ExchangeOutcome outcome;
  outcome.kind = !read_on || stopped ? ExchangeOutcome::Kind::kStopped
                 : whole             ? ExchangeOutcome::Kind::kComplete
                                     : ExchangeOutcome::Kind::kBodyFailed;
  outcome.head = head;
  auto verdict = CheckAnswer(outcome, reader, kUrl, "max_fetch_bytes");
  if (verdict) {
    Require(IsSuccess(status) && !stopped && whole);
  } else {
    const std::string& m = verdict.error().message;
    Require(verdict.error().error_type == "RuntimeError" && m.find("topsecret") == std::string::npos);
    if (!IsSuccess(status)) {
      Require(m.starts_with("external GET returned "));
    } else if (reader.declared_over_cap) {
      Require(m == "external payload Content-Length " + std::to_string(*head.content_length) +
                       " exceeds max_fetch_bytes=" + std::to_string(cap));
    } else if (stopped) {
      Require(m == "external payload exceeds max_fetch_bytes=" + std::to_string(cap));
    } else {
      Require(m == "external GET body read failed");
    }
  }

  if (IsRedirect(status)) {
    static const url::Url base = *url::Parse(kUrl);
    auto next = RedirectTarget(head, base);
    if (!next) {
      const std::string& m = next.error().message;
      Require(m == "external redirect missing Location" || m == "external redirect has invalid Location");
    } else {
      const std::string href = next->href();
      auto again = url::Parse(href);
      Require(again && again->href() == href);
    }
  }
  return 0;
}
