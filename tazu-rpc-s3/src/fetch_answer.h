// How the fetcher judges one answer of an external GET: its status, its
// declared and actual sizes under the cap, and the Location of a redirect.
// Internal; apart from the request loop so that the judging can be tested
// and fuzzed without a connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc_s3/blocking_client.h"
#include "url/url.h"

namespace tazu_rpc_s3::detail {

// The most a declared Content-Length reserves up front; a longer body grows
// past it as it arrives, at the cost of a few copies against a transfer of
// that size.
inline constexpr uint64_t kMaxReservedBodyBytes = 67'108'864;

inline bool IsSuccess(long status) { return status >= 200 && status <= 299; }
inline bool IsRedirect(long status) { return status >= 300 && status <= 399; }

// Reads one successful response's body under `cap`.
struct BodyReader {
  uint64_t cap;
  std::vector<uint8_t> bytes = {};
  bool over_cap = false;
  bool declared_over_cap = false;
  // Fed as the body arrives, while its bytes are still in cache.
  tazu_rpc::crypto::Sha256Stream digest{};

  // False (stop before the body) for a failure status or a declared length
  // over the cap; a declared body is allocated once.
  bool OnHead(const ResponseHead& head);
  // False (stop) when the chunk would pass the cap.
  bool OnBody(std::span<const uint8_t> chunk);
  std::string DigestHex();
};

// The failure of an answer that came and is no redirect to follow: a status
// other than success, a body over the cap named `cap_name` in messages, or a
// body that broke off.
tazu_rpc::Result<void> CheckAnswer(const ExchangeOutcome& outcome, const BodyReader& reader,
                                   std::string_view url, std::string_view cap_name);

// Where a redirect answer points, resolved against `current`: "external
// redirect missing Location" without a Location of tabs and visible ASCII,
// "external redirect has invalid Location" when it does not parse.
tazu_rpc::Result<url::Url> RedirectTarget(const ResponseHead& head, const url::Url& current);

}  // namespace tazu_rpc_s3::detail
