#include "http/request_parser.h"

#include <algorithm>
#include <cctype>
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

void RequestParser::on_field_impl(bhttp::field field, string_view name, string_view value, error_code&) {
  if (field == bhttp::field::transfer_encoding) transfer_coded_ = true;
  request_.headers.append(std::string_view(name.data(), name.size()),
                          std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  // Beast frames the body as chunked only when chunked is the last coding.
  if (transfer_coded_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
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
  const size_t used = append(bytes, ec);
  chunk_left_ -= std::min<uint64_t>(chunk_left_, used);
  return used;
}

bool RequestParser::stalled_on_bare_line_feed(boost::asio::const_buffer unparsed) const {
  // Inside a chunk's data any byte goes; elsewhere the unused bytes are a
  // line Beast has not found the end of, which ends only with CRLF.
  if (!chunked() || is_done() || chunk_left_ > 0) return false;
  const std::string_view bytes(static_cast<const char*>(unparsed.data()), unparsed.size());
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool settle_host_and_target(HttpRequest& request) {
  const size_t hosts = request.headers.count("host");
  if (hosts > 1 || (hosts == 0 && request.version == 11)) return false;
  std::string_view target = request.target;
  if (target.empty() || target.front() == '/' || target == "*") return true;
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      !std::isalpha(static_cast<unsigned char>(target.front())) ||
      !std::all_of(target.begin(), target.begin() + static_cast<ptrdiff_t>(scheme_end), IsSchemeChar)) {
    // Neither origin nor absolute form (an authority-form target, say):
    // left for the router, which has no route for it.
    return true;
  }
  std::string scheme(target.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // An http URI has a host, and carries no user information.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      !is_visible_header_value(authority)) {
    return false;
  }
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (!tail.empty() && tail.front() == '#') return false;
  std::string origin_form = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  request.headers.set("host", authority);
  request.target = std::move(origin_form);
  return true;
}

}  // namespace tazu_rpc::http
