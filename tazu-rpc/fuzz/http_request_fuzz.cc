// Fuzz target over the HTTP/1 request parser: the request line, the head's
// fields and the body's framing, driven as the server drives it (the head
// first, then the body limit of the route, then the body).
//
// Byte 0 picks the head limit, byte 1 the body limit, byte 2 the size of the
// pieces the bytes arrive in; the rest is what the client sends. Oracles:
//   - the bytes arriving in pieces or all at once give the same request, or
//     are refused both ways;
//   - an accepted head fits twice the head limit (see CheckHead), has a
//     token method, a target
//     without blanks or control bytes, version 1.0 or 1.1, and fields with
//     token names and values without line breaks or NUL;
//   - a body never passes the limit; a declared length is met exactly and
//     a refusal by size names body_limit only past the limit; a request
//     with no framing has no body;
//   - the parser never takes more bytes than were sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/request_parser.h"
#include "tazu_rpc/http/headers.h"

namespace {

namespace bhttp = boost::beast::http;
using tazu_rpc::http::HttpRequest;
using tazu_rpc::http::RequestParser;

// A broken oracle names its line, so a saved input says what it broke.
void RequireAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "http_request_fuzz: oracle at line %d failed\n", line);
  std::abort();
}
#define Require(condition) RequireAt((condition), __LINE__)

constexpr uint32_t kHeadLimits[] = {16, 64, 1024, 8192, 65'536, 1u << 20};
constexpr uint64_t kBodyLimits[] = {
    0, 1, 2, 1024, uint64_t{1} << 31, uint64_t{1} << 62, (uint64_t{1} << 63) - 1, UINT64_MAX};
constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 1024};

struct Outcome {
  bool head_done = false;
  bool done = false;
  boost::beast::error_code ec;
  size_t head_bytes = 0;  // taken when the head was complete
  size_t taken = 0;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = false;
  bool head_method = false;
  HttpRequest request;
};

Outcome Run(std::string_view input, size_t piece, uint32_t head_limit, uint64_t body_limit) {
  Outcome out;
  RequestParser parser(head_limit);
  std::string buffer;
  size_t sent = 0;
  bool limited = false;
  int idle_turns = 0;
  // Each turn takes bytes, ends, or sends more: bounded by the input.
  while (true) {
    if (parser.is_header_done() && !limited) {
      out.head_done = true;
      out.head_bytes = out.taken;
      if (const auto length = parser.content_length()) out.content_length = *length;
      out.chunked = parser.chunked();
      out.keep_alive = parser.keep_alive();
      out.head_method = parser.is_head_method();
      parser.limit_body(body_limit);
      parser.eager(true);
      limited = true;
    }
    if (parser.is_done()) break;
    boost::beast::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(buffer), ec);
    Require(n <= buffer.size());
    buffer.erase(0, n);
    out.taken += n;
    // Nothing taken without an error: the parser may have moved to its next
    // state, so it is called again on the same bytes once, as Beast's own
    // reader does; taking nothing again, it waits for more bytes.
    if (!ec && n == 0 && !parser.is_done() && !(parser.is_header_done() && !limited) &&
        idle_turns++ == 0) {
      continue;
    }
    if (n > 0) idle_turns = 0;
    if (ec == bhttp::error::need_more ||
        (!ec && n == 0 && !parser.is_done() && !(parser.is_header_done() && !limited))) {
      idle_turns = 0;
      if (sent == input.size()) {
        // The stream ended: before any byte that is a clean close.
        ec = bhttp::error::end_of_stream;
        if (parser.got_some()) {
          ec = {};
          parser.put_eof(ec);
        }
        out.ec = ec;
        break;
      }
      const size_t take = std::min(piece, input.size() - sent);
      buffer.append(input.substr(sent, take));
      sent += take;
      continue;
    }
    if (ec) {
      out.ec = ec;
      break;
    }
  }
  if (parser.is_header_done() && !limited) {
    out.head_done = true;
    out.head_bytes = out.taken;
  }
  // A head refused in its last callback (a Transfer-Encoding not ending in
  // chunked) leaves Beast with nothing more to read: refused, not done.
  out.done = parser.is_done() && !out.ec;
  out.request = std::move(parser.request());
  Require(out.taken <= input.size());
  return out;
}

bool IsToken(std::string_view text) { return tazu_rpc::http::is_header_name(text); }

void CheckHead(const Outcome& out, uint32_t head_limit) {
  if (!out.head_done) return;
  const HttpRequest& r = out.request;
  // Beast 1.81 applies the head limit to the request line and then again to
  // the fields, so a head may take up to twice the limit.
  Require(out.head_bytes <= 2 * uint64_t{head_limit});
  Require(IsToken(r.method));
  Require(!r.target.empty());
  for (unsigned char c : r.target) Require(c > 0x20 && c != 0x7F);
  Require(r.version == 10 || r.version == 11);
  for (const auto& field : r.headers) {
    Require(IsToken(field.name));
    Require(field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

void CheckBody(const Outcome& out, uint64_t body_limit) {
  const HttpRequest& r = out.request;
  Require(r.body.size() <= body_limit);
  if (out.ec == bhttp::error::body_limit) {
    Require(out.head_done);
    Require((out.content_length && *out.content_length > body_limit) || out.chunked);
  }
  if (!out.done) return;
  Require(!out.ec);
  if (out.content_length) Require(r.body.size() == *out.content_length);
  if (!out.content_length && !out.chunked) Require(r.body.empty());
}

// Both accept the same request, or both refuse. (How a refusal shows may
// differ: Beast resumes its search for the head's end where the last piece
// ended, so bytes it rejects at once in one buffer may, arriving in pieces,
// only end as an incomplete message.)
bool Same(const Outcome& a, const Outcome& b, uint32_t head_limit) {
  // A head past the limit (which Beast may accept, see CheckHead) is
  // refused or not depending on how it arrives.
  auto over_limit = [&](const Outcome& accepted, const Outcome& refused) {
    return accepted.head_done && accepted.head_bytes > head_limit &&
           refused.ec == bhttp::error::header_limit;
  };
  if (over_limit(a, b) || over_limit(b, a)) return true;
  if (a.done != b.done) return false;
  if (!a.done) return a.ec && b.ec;
  return a.taken == b.taken && a.content_length == b.content_length && a.chunked == b.chunked &&
         a.keep_alive == b.keep_alive && a.head_method == b.head_method &&
         a.request.method == b.request.method && a.request.target == b.request.target &&
         a.request.version == b.request.version && a.request.headers == b.request.headers &&
         a.request.body == b.request.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t head_limit = kHeadLimits[data[0] % std::size(kHeadLimits)];
  const uint64_t body_limit = kBodyLimits[data[1] % std::size(kBodyLimits)];
  const size_t piece = kPieces[data[2] % std::size(kPieces)];
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  const Outcome whole = Run(input, input.size() + 1, head_limit, body_limit);
  CheckHead(whole, head_limit);
  CheckBody(whole, body_limit);
  const Outcome pieces = Run(input, piece, head_limit, body_limit);
  Require(Same(whole, pieces, head_limit));
  return 0;
}
