/*
 * Fetches a key set over HTTP with libcurl and hands the body to ReadJwks. Fetch makes a handle
 * for each call, and WriteBody collects the body as it arrives, aborting the transfer early for a
 * refused status or too many bytes. The reason for an abort travels back in Body's flags, which
 * Fetch needs because curl reports both cases as the same write error.
 */
#include "tazu_rpc/auth/jwt/fetcher.h"

#include <memory>

#include "curl_support/curl.h"
#include "tazu_rpc/http/status_text.h"

namespace tazu_rpc::auth::jwt {
namespace {

// Lives on Fetch's stack for one transfer. The handle is here so that the callback can ask for the
// status while the transfer runs.
struct Body {
  CURL* handle = nullptr;
  std::string bytes;
  bool over_cap = false;
  bool refused_status = false;
};

// Any return value other than `n` makes curl stop with CURLE_WRITE_ERROR, which is how both
// refusals work.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // An answer outside 2xx is reported by its status alone: its body (an
  // error page of any size) is never read.
  long status = 0;
  curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    body->refused_status = true;
    return 0;  // aborts the transfer
  }
  // The cap holds whatever length the server declared, or none.
  if (n > kMaxJwksBytes - body->bytes.size()) {
    body->over_cap = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

RpcError Failure(std::string message) {
  return RpcError::WithMessage("RuntimeError", std::move(message));
}

Result<Jwks> Fetch(const JwksFetcherOptions& options, std::string_view url_view) {
  const std::string url(url_view);
  curl_support::EasyHandle handle = curl_support::NewEasyHandle();
  if (!handle) return errors::Fail(Failure("jwks client: cannot create an HTTP client"));
  CURL* h = handle.get();
  Body body;
  body.handle = h;
  char error_text[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(options.timeout.count());
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // A redirect is not followed; its 3xx status is reported as a failure.
  set = set && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // Keeps curl from using signals for time-outs, which would disturb other threads of the process.
  set = set && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
  if (set && options.ca_file) {
    set = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  }
  if (!set) return errors::Fail(Failure("jwks client: cannot configure the HTTP client"));

  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && body.over_cap) {
    return errors::Fail(Failure("jwks GET " + url + ": response body exceeds " +
                                std::to_string(kMaxJwksBytes) + " bytes"));
  }
  // A transfer aborted for its status is let through to the status check below, which gives the
  // more useful message.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.refused_status)) {
    // The buffer holds curl's detailed message, but may be empty; the general text for the code
    // then stands in.
    const std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return errors::Fail(Failure("jwks GET " + url + ": " + description));
  }
  // Needed besides the callback's check, since an answer with no body never calls WriteBody.
  if (status < 200 || status > 299) {
    return errors::Fail(Failure("jwks GET " + url + " returned " + http::StatusText(status)));
  }
  std::expected<Jwks, std::string> jwks = ReadJwks(body.bytes);
  if (!jwks) return errors::Fail(Failure("jwks JSON " + url + ": " + jwks.error()));
  return std::move(*jwks);
}

}  // namespace

// The returned function owns its copy of the options, so it may outlive the caller's.
JwksFetchFn MakeJwksFetcher(JwksFetcherOptions options) {
  return [options = std::move(options)](std::string_view url) { return Fetch(options, url); };
}

JwksFetchFn default_jwks_fetcher() { return MakeJwksFetcher({}); }

}  // namespace tazu_rpc::auth::jwt
