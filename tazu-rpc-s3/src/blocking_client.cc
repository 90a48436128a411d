/*
 * Runs one HTTP exchange at a time on the calling thread through libcurl. Exchange sets up a fresh
 * easy handle, and curl_easy_perform then calls back into OnRead for the request body, OnHeader
 * for the answer's head and OnBody for its content. Those callbacks reach the caller's handlers
 * through an ExchangeState on Exchange's stack, so no transfer state outlives the call. Between
 * calls the client keeps its options and two connection pools. How an exchange ended is worked out
 * afterwards from the state's flags and curl's result code.
 */
#include "tazu_rpc_s3/blocking_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "ascii/case.h"
#include "curl_support/curl.h"
#include "response_head_reader.h"

namespace tazu_rpc_s3 {
namespace {

// A connection pool shared by the easy handles of one kind of request.
class ConnectionPool {
 public:
  // When curl gives no share handle, share_ stays null and New refuses to build a client.
  ConnectionPool() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // curl hands this pointer back to Lock and Unlock, so the pool must not move while the share
    // exists.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Only connections are shared. Addresses set through CURLOPT_RESOLVE stay in the name cache of
    // their own handle.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ConnectionPool() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  // The access mode is ignored, so a shared lock excludes others as well. The modulo keeps the
  // index inside the array, and Unlock computes the same index, so it releases the mutex taken
  // here.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 8;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

// What the callbacks and Exchange share during one transfer. The handler pointers borrow
// Exchange's arguments. head_done is set only for a final head, not an interim one; stopped
// records that a handler declined, which curl's result code alone would not tell from a real
// failure.
struct ExchangeState {
  CURL* handle = nullptr;
  const BlockingHttpClient::HeadHandler* on_head = nullptr;
  const BlockingHttpClient::BodyHandler* on_body = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;
};

// curl calls this once per header line. Returning n accepts the line; returning another count
// makes curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<ExchangeState*>(user);
  const size_t n = size * count;
  if (detail::ReadHeadLine(std::string_view(data, n), exchange->head) != detail::HeadLine::kEnd) {
    return n;
  }
  // The blank line ends a head.
  long status = 0;
  curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer such as 100 is not the one waited for. head_done stays false, and the next
  // status line clears the fields gathered so far.
  if (status >= 100 && status < 200) return n;
  detail::FinishHead(exchange->head, status);
  // Set before the handler runs, so that an exchange stopped by its head still reports that head.
  exchange->head_done = true;
  if (*exchange->on_head && !(*exchange->on_head)(exchange->head)) {
    exchange->stopped = true;
    return 0;  // aborts before any body byte
  }
  return n;
}

// An empty handler discards the body. As in OnHeader, a return of 0 for a non-empty chunk makes
// curl give up with an error, and stopped marks it as wanted.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<ExchangeState*>(user);
  const size_t n = size * count;
  if (*exchange->on_body &&
      !(*exchange->on_body)(std::span(reinterpret_cast<const uint8_t*>(data), n))) {
    exchange->stopped = true;
    return 0;
  }
  return n;
}

// A read position over the caller's pieces, which are borrowed and must stay alive until the
// transfer ends.
struct Upload {
  std::span<const std::span<const uint8_t>> pieces;
  size_t piece = 0;  // the piece being sent
  size_t sent = 0;   // of that piece

  // The total over all pieces, wherever the read position stands. It becomes the declared upload
  // length.
  uint64_t size() const {
    uint64_t total = 0;
    for (std::span<const uint8_t> p : pieces) total += p.size();
    return total;
  }
};

// Fills curl's buffer across piece boundaries; 0 only at the end.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t room = size * count;
  size_t filled = 0;
  // With pieces of 3 and 5 bytes and room for 4, the first call copies 3 bytes and then 1 of the
  // second piece, the next call copies the remaining 4, and the third returns 0. An empty piece is
  // stepped over within the loop, so it cannot end the upload early.
  while (filled < room && upload->piece < upload->pieces.size()) {
    const std::span<const uint8_t> piece = upload->pieces[upload->piece];
    const size_t n = std::min(room - filled, piece.size() - upload->sent);
    std::memcpy(buffer + filled, piece.data() + upload->sent, n);
    filled += n;
    upload->sent += n;
    if (upload->sent == piece.size()) {
      ++upload->piece;
      upload->sent = 0;
    }
  }
  return filled;
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; nothing for an address host,
// which is connected to as written.
std::optional<std::string> ResolveEntry(const tazu_rpc::external::VettedAddresses& pinned) {
  if (pinned.addresses.empty() || pinned.host.empty() || pinned.host.front() == '[' ||
      tazu_rpc::net::IpAddress::Parse(pinned.host)) {
    return std::nullopt;
  }
  std::string entry = pinned.host + ":" + std::to_string(pinned.port) + ":";
  for (size_t i = 0; i < pinned.addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const auto& ip = pinned.addresses[i].ip();
    // An IPv6 address needs brackets, since its own colons would run into the separators of the
    // entry.
    entry += ip.is_v6() ? "[" + ip.ToString() + "]" : ip.ToString();
  }
  return entry;
}

// libcurl's generic text and, when the system gave one, its reason: never
// the detailed error buffer, which may quote the URL and its signature.
std::string FailureText(CURL* handle, CURLcode rc, std::chrono::milliseconds timeout) {
  std::string text = curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return text + " (after " + std::to_string(timeout.count()) + " ms)";
  long os_error = 0;
  // An os_error of 0 means that the system gave no cause, and the generic text stands alone.
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    text += " (" + std::string(std::strerror(static_cast<int>(os_error))) + ")";
  return text;
}

}  // namespace

namespace detail {

std::optional<uint64_t> ParseLength(std::string_view text) {
  // The digit limit rules out overflow: nineteen nines are just below 10^19, while a uint64_t
  // holds about 1.8 * 10^19. A sign, a space or a list such as "5, 5" is refused by the digit
  // test.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

HeadLine ReadHeadLine(std::string_view line, ResponseHead& head) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head begins (after an interim 1xx one, too).
    head = {};
    return HeadLine::kStatus;
  }
  if (line.empty()) return HeadLine::kEnd;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeadLine::kField;
  // Names are kept in lower case because ResponseHead::header compares them exactly. "ETag:  abc "
  // is stored as "etag" and "abc".
  std::string name = ascii::Lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated fields are all kept, in the order they came.
  head.headers.emplace_back(std::move(name), std::string(value));
  return HeadLine::kField;
}

// A length that does not parse leaves content_length unset, just like a missing one, so a body
// handler still has to count what arrives.
void FinishHead(ResponseHead& head, long status) {
  head.status = status;
  if (auto length = head.header("content-length")) head.content_length = ParseLength(*length);
}

}  // namespace detail

// Two pools, because curl matches an idle connection by host and port and not by how its address
// was found. In a single pool, a pinned request could reuse a connection opened through ordinary
// name resolution.
struct BlockingHttpClient::Pools {
  ConnectionPool resolved;
  ConnectionPool pinned;
};

// `name` must be in lower case. The first of several equal fields wins, and the view points into
// `headers`, so it must not outlive the head.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<BlockingHttpClient>, std::string> BlockingHttpClient::New(
    BlockingClientOptions options) {
  // Global set-up has to come before the first curl_share_init, which the Pools constructor runs.
  curl_support::EnsureGlobalInit();
  auto pools = std::make_unique<Pools>();
  if (pools->resolved.get() == nullptr || pools->pinned.get() == nullptr) {
    return std::unexpected(std::string("cannot create a connection pool"));
  }
  return std::shared_ptr<BlockingHttpClient>(
      new BlockingHttpClient(std::move(options), std::move(pools)));
}

BlockingHttpClient::BlockingHttpClient(BlockingClientOptions options, std::unique_ptr<Pools> pools)
    : options_(std::move(options)), pools_(std::move(pools)) {}

BlockingHttpClient::~BlockingHttpClient() = default;

ExchangeOutcome BlockingHttpClient::Exchange(const HttpRequest& request,
                                             const HeadHandler& on_head,
                                             const BodyHandler& on_body) const {
  ExchangeOutcome outcome;
  curl_support::EasyHandle owner(curl_easy_init());
  if (!owner) {
    outcome.failure = "the HTTP client could not start";
    return outcome;
  }
  CURL* h = owner.get();
  ExchangeState exchange;
  exchange.handle = h;
  exchange.on_head = &on_head;
  exchange.on_body = &on_body;

  const std::string url(request.url);
  const std::string method(request.method);
  // A header or pinned address libcurl cannot take fails the exchange
  // before anything is sent: the request would go out unsigned, or to an
  // address nobody vetted.
  curl_support::HeaderList headers;
  // curl adds these unless told not to.
  bool listed = curl_support::AppendHeader(headers, "Expect:") &&
                curl_support::AppendHeader(headers, "Accept:");
  for (const auto& [name, value] : request.headers) {
    listed = listed && curl_support::AppendHeader(headers, (name + ": " + value).c_str());
  }
  curl_support::HeaderList resolve;
  // An empty address list counts as not pinned: the name is resolved in the ordinary way.
  const bool pinned = request.pinned != nullptr && !request.pinned->addresses.empty();
  if (pinned) {
    // A host that is itself an address yields no entry, yet the exchange still uses the pinned
    // pool and bypasses proxies.
    if (auto entry = ResolveEntry(*request.pinned)) {
      listed = listed && curl_support::AppendHeader(resolve, entry->c_str());
    }
  }
  if (!listed) {
    outcome.failure = "the HTTP client refused a request header";
    return outcome;
  }
  Upload upload{request.body};

  // Each option is set only if all before it were accepted. An unnoticed refusal would leave
  // curl's default in force, for instance without the limit on protocols.
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // A redirect comes back as an answer of its own, so the caller can check its target before
  // requesting it.
  set = set && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads run.
  set = set && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // The limit covers the whole transfer, connecting and body included; curl takes 0 as no limit.
  set = set && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(options_.timeout.count())) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65'536L) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_SHARE,
                                pinned ? pools_->pinned.get() : pools_->resolved.get()) == CURLE_OK;
  if (method == "GET") {
    set = set && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    // UPLOAD makes curl send a body read through OnRead, and CUSTOMREQUEST then only replaces the
    // method word.
    set = set && curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead) == CURLE_OK;
    set = set && curl_easy_setopt(h, CURLOPT_READDATA, &upload) == CURLE_OK;
    // With the size known, curl declares a Content-Length; otherwise HTTP/1.1 would send the body
    // chunked.
    set = set && curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                                  static_cast<curl_off_t>(upload.size())) == CURLE_OK;
  }
  if (pinned) {
    // A proxy would resolve the name itself.
    set = set && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
    if (resolve) set = set && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  }
  if (options_.ca_file) {
    set = set && curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str()) == CURLE_OK;
  }
  if (!set) {
    outcome.failure = "the HTTP client refused a request option";
    return outcome;
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) outcome.failure = FailureText(h, rc, options_.timeout);
  // The head is handed over only when complete, so fields from an interim or broken-off head do
  // not reach the caller.
  if (exchange.head_done) outcome.head = std::move(exchange.head);
  // stopped is tested first because a stop also gives a curl error. A 403 whose head handler
  // returns false ends as kStopped with its status, not as kBodyFailed. The failure text is filled
  // in that case too, so callers must go by the kind.
  if (exchange.stopped) {
    outcome.kind = ExchangeOutcome::Kind::kStopped;
  } else if (!exchange.head_done) {
    outcome.kind = ExchangeOutcome::Kind::kNoResponse;
  } else if (rc != CURLE_OK) {
    outcome.kind = ExchangeOutcome::Kind::kBodyFailed;
  } else {
    outcome.kind = ExchangeOutcome::Kind::kComplete;
  }
  return outcome;
}

std::expected<std::shared_ptr<BlockingHttpClient>, std::string> default_blocking_client() {
  return BlockingHttpClient::New({});
}

}  // namespace tazu_rpc_s3
