// The blocking HTTP client of object storage, on libcurl.
//
// One easy handle per request over a pool of reusable connections. The
// client never follows redirects and never decodes a content encoding: the
// caller sees each response as the server sent it, judges its head before
// any body byte is read, and may stop the exchange there (redirect and
// failure bodies are never read) or at any body chunk (a cap). curl's own
// Expect and Accept headers are not sent.
//
// A request may be pinned to vetted addresses: its host name is then not
// resolved, only those addresses are connected to (TLS still checks the
// certificate against the host name), no proxy from the environment is
// used, and pinned requests reuse only connections of pinned requests.
//
// Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu_rpc/external/url_validation.h"

namespace tazu_rpc_s3 {

struct BlockingClientOptions {
  // Bounds each request as a whole, body included.
  std::chrono::milliseconds timeout{30'000};
  // A CA bundle to trust instead of the system's (tests).
  std::optional<std::string> ca_file;
};

struct ResponseHead {
  long status = 0;
  // Content-Length when the response declares one that parses.
  std::optional<uint64_t> content_length;
  // Header names in lower case, values as sent (without the line end).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
  std::string_view method = "GET";
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent one after the other as the body, with a Content-Length (PUT).
  std::span<const std::span<const uint8_t>> body;
  // Connect only to these addresses of the URL's host (empty: resolve).
  const tazu_rpc::external::VettedAddresses* pinned = nullptr;
};

struct ExchangeOutcome {
  enum class Kind {
    kComplete,     // the whole body was handed over
    kStopped,      // a handler stopped the exchange
    kNoResponse,   // connection, TLS, time-out or protocol failure before a head
    kBodyFailed,   // the head came, the body broke off (or timed out)
  };
  Kind kind = Kind::kNoResponse;
  ResponseHead head;  // set unless kNoResponse
  // Why no response, or no whole body, came: the client's text with the
  // system's reason ("Couldn't connect to server (Connection refused)",
  // "Timeout was reached (after 30000 ms)"). Never holds the URL.
  std::string failure;
};

class BlockingHttpClient {
 public:
  // Answers false to stop before the body.
  using HeadHandler = std::function<bool(const ResponseHead&)>;
  // Answers false to stop; chunks are at most 64 KiB.
  using BodyHandler = std::function<bool(std::span<const uint8_t>)>;

  static std::expected<std::shared_ptr<BlockingHttpClient>, std::string> New(
      BlockingClientOptions options = {});
  ~BlockingHttpClient();
  BlockingHttpClient(const BlockingHttpClient&) = delete;
  BlockingHttpClient& operator=(const BlockingHttpClient&) = delete;

  // Sends `request`; `on_head` sees the final head (interim 1xx heads are
  // skipped), `on_body` the body. A missing handler reads on.
  ExchangeOutcome Exchange(const HttpRequest& request, const HeadHandler& on_head,
                           const BodyHandler& on_body) const;

 private:
  struct Pools;
  explicit BlockingHttpClient(BlockingClientOptions options, std::unique_ptr<Pools> pools);
  BlockingClientOptions options_;
  std::unique_ptr<Pools> pools_;
};

// The client every storage object uses: 30 s per request, no redirects.
std::expected<std::shared_ptr<BlockingHttpClient>, std::string> default_blocking_client();

}  // namespace tazu_rpc_s3
