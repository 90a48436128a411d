/*
 * Sends batches of spans to a collector as HTTP POST requests through libcurl. An export encodes
 * the spans, optionally gzips the bytes, then performs one blocking transfer; an empty expected
 * means a 2xx answer, and the other outcomes become error text built on the redacted endpoint.
 * Another thread may interrupt at any time: a flag and the current socket, both guarded by one
 * mutex, connect that call with the libcurl callbacks. The flag is never cleared, so an
 * interrupted exporter stays unusable.
 */
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "curl_support/curl.h"
#include "otlp/span_exporter.h"
#include "otlp/trace_request.h"

namespace otlp {
namespace {

// The collector's answer body is not used; it is read and dropped.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Compresses the whole input in one deflate call, with no loop for more output.
std::expected<std::string, std::string> Gzip(const std::string& input) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("gzip could not start");
  }
  // deflateBound gives the worst-case size for this stream, so even input that does not shrink
  // fits and Z_FINISH can complete in one pass.
  std::string out(deflateBound(&stream, input.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const size_t written = stream.total_out;
  deflateEnd(&stream);
  // Z_STREAM_END alone means the trailer was written; Z_OK here would mean the output ran out. The
  // check follows deflateEnd so that both paths free the stream state.
  if (rc != Z_STREAM_END) return std::unexpected("gzip failed");
  out.resize(written);
  return out;
}

class HttpExporter final : public SpanExporter {
 public:
  // The initializers read settings_.endpoint after the move, so settings_ must stay declared
  // before shown_endpoint_, and that before endpoint_has_user_info_. A redacted form that differs
  // from the configured endpoint is taken as the sign of user information.
  HttpExporter(ExporterSettings settings, SpanSource source)
      : settings_(std::move(settings)),
        source_(std::move(source)),
        shown_endpoint_(RedactEndpoint(settings_.endpoint)),
        endpoint_has_user_info_(shown_endpoint_ != settings_.endpoint) {
    curl_support::EnsureGlobalInit();
  }

  // Called from a thread other than the exporting one. The lock is held across shutdown so that
  // CloseSocket cannot close the descriptor, and the system reuse its number, between the check
  // and the call.
  void Interrupt() override {
    std::lock_guard lock(socket_mu_);
    interrupted_ = true;
    // Wakes a transfer that waits on the collector at once; the progress
    // callback catches one that is still resolving or connecting.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  std::expected<void, std::string> Export(std::span<const SpanData> spans,
                                          std::chrono::milliseconds timeout) override {
    // Skips encoding and compression once the exporter has been interrupted.
    if (Interrupted()) return std::unexpected(NoAnswer());
    std::string body = EncodeTraceRequest(source_, spans);
    if (settings_.compression == Compression::kGzip) {
      auto compressed = Gzip(body);
      if (!compressed) return std::unexpected(compressed.error());
      body = std::move(*compressed);
    }
    // A configured time-out of zero would mean none at all to libcurl; the
    // caller's bound still holds then.
    const auto bound = settings_.timeout.count() > 0 ? std::min(timeout, settings_.timeout) : timeout;
    // With a caller's bound of 10000 ms, a configured 3000 ms gives 3000 ms, and a configured zero
    // gives 10000 ms.
    return Post(body, bound);
  }

 private:
  // Makes one request on a fresh handle. Body, headers and error buffer are locals or arguments
  // that live until curl_easy_perform returns, as libcurl keeps pointers to them.
  std::expected<void, std::string> Post(const std::string& body, std::chrono::milliseconds timeout) {
    curl_support::EasyHandle handle = curl_support::NewEasyHandle();
    if (!handle) return std::unexpected("the HTTP client could not start");
    CURL* h = handle.get();

    curl_support::HeaderList headers;
    // After the first failed append the rest are skipped, so one check at the end covers the whole
    // list.
    bool listed = curl_support::AppendHeader(headers, "Content-Type: application/x-protobuf");
    if (settings_.compression == Compression::kGzip) {
      listed = listed && curl_support::AppendHeader(headers, "Content-Encoding: gzip");
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100-continue.
    listed = listed && curl_support::AppendHeader(headers, "Expect:");
    for (const auto& [name, value] : settings_.headers) {
      listed = listed && curl_support::AppendHeader(headers, (name + ": " + value).c_str());
    }
    if (!listed) return std::unexpected("out of memory building the request headers");

    // Starts empty so that a failure for which libcurl writes no text can be told apart later.
    char error_text[CURL_ERROR_SIZE] = {0};
    bool set = curl_easy_setopt(h, CURLOPT_URL, settings_.endpoint.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // A redirect is not followed: a 307, for example, reaches the status check below and is
    // reported as a failure.
    set = set && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Keeps libcurl from using signals for time-outs, which would affect the whole process when
    // transfers run on a background thread.
    set = set && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
    // libcurl does not copy these bytes. The explicit size is needed because protobuf and gzip
    // data may contain zero bytes, where a string length would stop.
    set = set && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(body.size())) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    // libcurl leaves the progress callback uncalled unless this is switched off.
    set = set && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_XFERINFODATA, this) == CURLE_OK;
    // A connection kept for later would outlive the socket bookkeeping.
    set = set && curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    if (!set) return std::unexpected("the HTTP client rejected an option");

    const CURLcode rc = curl_easy_perform(h);
    // A socket shut down by Interrupt surfaces as one of several libcurl errors, so the flag is
    // consulted before the code is interpreted. A transfer that completed anyway is still judged
    // by its status.
    if (rc != CURLE_OK && Interrupted()) return std::unexpected(NoAnswer());
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected("the collector at " + shown_endpoint_ + " did not answer within " +
                             std::to_string(timeout.count()) + " ms");
    }
    if (rc != CURLE_OK) {
      // libcurl's detailed text may repeat parts of the URL; with user
      // information in it, only the generic description is safe to show.
      const std::string description = (error_text[0] != '\0' && !endpoint_has_user_info_)
                                          ? std::string(error_text)
                                          : std::string(curl_easy_strerror(rc));
      return std::unexpected("sending spans to " + shown_endpoint_ + " failed: " + description);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return std::unexpected("the collector at " + shown_endpoint_ + " answered HTTP " +
                             std::to_string(status));
    }
    return {};
  }

  std::string NoAnswer() const {
    return "the collector at " + shown_endpoint_ + " did not answer before the shutdown grace ended";
  }

  // Takes socket_mu_, which is not recursive, so code already holding it must read interrupted_
  // directly, as OpenSocket does.
  bool Interrupted() {
    std::lock_guard lock(socket_mu_);
    return interrupted_;
  }

  // The one socket of the transfer under way, kept so that Interrupt can
  // shut it down; the exporter's single caller makes one transfer at a time.
  static curl_socket_t OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* exporter = static_cast<HttpExporter*>(self);
    std::lock_guard lock(exporter->socket_mu_);
    // Flag and socket change under the same lock: either Interrupt finds the new socket, or this
    // sees the flag and refuses to open one.
    if (exporter->interrupted_) return CURL_SOCKET_BAD;
    // Close-on-exec keeps a child process from inheriting the connection.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) exporter->socket_ = fd;
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }

  static int CloseSocket(void* self, curl_socket_t fd) {
    auto* exporter = static_cast<HttpExporter*>(self);
    std::lock_guard lock(exporter->socket_mu_);
    // libcurl may open a second socket before closing an earlier one, so closing the older must
    // not forget the newer.
    if (exporter->socket_ == fd) exporter->socket_ = -1;
    return ::close(fd);
  }

  // A nonzero return makes libcurl abort the transfer.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpExporter*>(self)->Interrupted() ? 1 : 0;
  }

  ExporterSettings settings_;
  SpanSource source_;
  std::string shown_endpoint_;
  bool endpoint_has_user_info_;
  std::mutex socket_mu_;
  // -1 while no socket is recorded; guarded by socket_mu_, like interrupted_.
  int socket_ = -1;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<SpanExporter> MakeHttpExporter(ExporterSettings settings, SpanSource source) {
  return std::make_unique<HttpExporter>(std::move(settings), std::move(source));
}

}  // namespace otlp
