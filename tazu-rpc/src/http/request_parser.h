// The HTTP/1 request parser of the server: Beast's grammar for the request
// line, the head's fields and the body's framing (a declared length or
// chunked coding), with the head and the body kept in our own HttpRequest.
// Internal to the HTTP server's sources and its fuzz target, so Beast stays
// out of every public interface.
//
// Beast's own field container holds a field of at most 64 KiB and throws
// past that, while a head may be up to the server's head limit; here a field
// is bounded only by that limit. The body is bounded by limit_body, set once
// the route is known: a declared length past it fails at the head's end, a
// chunked body as soon as its bytes pass it (bhttp::error::body_limit).
// A Transfer-Encoding whose final coding is not chunked leaves the body's
// length unknown, so that its bytes could be read as a next request: such a
// head fails at its end (bhttp::error::bad_transfer_encoding), with or
// without a Content-Length.
//
// Beast waits for more bytes on a chunk-size or trailer line that ends in a
// bare LF, for as long as the peer likes; stalled_on_bare_line_feed tells
// the reader such a line has arrived, so that it fails as malformed.
//
// It is driven as any Beast parser: by bhttp::async_read_header on a
// socket, or by put() over buffered bytes.
//
// settle_host_and_target applies the head's framing rules that Beast leaves
// to its user: one Host field (none allowed in HTTP/1.0), and an
// absolute-form target served as its path, its authority taking the place
// of Host.
#pragma once

#include <cstdint>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `head_limit` bounds the request line and the fields together.
  explicit RequestParser(uint32_t head_limit);

  // The body's limit, from the route; applies to declared and chunked bodies.
  void limit_body(uint64_t limit);

  HttpRequest& request() { return request_; }
  bool is_head_method() const { return head_method_; }

  // Whether `unparsed`, the bytes put() left unused with need_more, holds a
  // chunk-size or trailer line ended by a bare LF, which no further byte can
  // make valid.
  bool stalled_on_bare_line_feed(boost::asio::const_buffer unparsed) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view bytes, error_code& ec) override;
  void on_chunk_header_impl(uint64_t size, string_view, error_code&) override { chunk_left_ = size; }
  size_t on_chunk_body_impl(uint64_t, string_view bytes, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  size_t append(string_view bytes, error_code& ec);

  HttpRequest request_;
  uint64_t body_limit_bytes_ = std::numeric_limits<uint64_t>::max();
  bool head_method_ = false;
  bool transfer_coded_ = false;
  // Bytes of the current chunk's data still to come.
  uint64_t chunk_left_ = 0;
};

// False when the head breaks a rule: the answer is then 400. Otherwise an
// absolute-form target has been replaced by its path and query, and its
// authority set as the only Host.
bool settle_host_and_target(HttpRequest& request);

}  // namespace tazu_rpc::http
