#include "http/request_parser.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

namespace tazu_rpc::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(uint32_t head_limit) {
  header_limit(head_limit);
  // The body limit is set per request once the route is known; Beast's
  // 1 MiB default must not refuse a declared length while the head is read.
  body_limit(boost::none);
}

void RequestParser::limit_body(uint64_t limit) {
  body_limit_bytes_ = limit;
  body_limit(limit);
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_text, string_view target,
                                    int version, error_code&) {
  request_.method = std::string(method_text.data(), method_text.size());
  request_.target = std::string(target.data(), target.size());
  request_.version = version == 10 ? 10 : 11;
  head_method_ = method == bhttp::verb::head;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  request_.headers.append(std::string_view(name.data(), name.size()),
                          std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& length, error_code& ec) {
  if (length && *length > body_limit_bytes_) {
    ec = bhttp::error::body_limit;
    return;
  }
  // Reserve no more than a modest first slice: the length is the client's word.
  if (length) request_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 1u << 20)));
}

size_t RequestParser::append(string_view bytes, error_code& ec) {
  if (bytes.size() > body_limit_bytes_ - request_.body.size()) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  request_.body.insert(request_.body.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

size_t RequestParser::on_body_impl(string_view bytes, error_code& ec) { return append(bytes, ec); }

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view bytes, error_code& ec) {
  return append(bytes, ec);
}

}  // namespace tazu_rpc::http
