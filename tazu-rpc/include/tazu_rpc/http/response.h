// HttpResponse: one answer of the HTTP transport before it is written.
//
// Route handlers, the error answers and the outer request layer all build
// and pass these; only the server that writes them to a socket knows the
// HTTP library. The access sink travels with the answer until the outer
// layer knows how many body bytes are sent (see access_record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tazu_rpc/hooks/access_sink.h"
#include "tazu_rpc/http/headers.h"

namespace tazu_rpc::http {

inline constexpr std::string_view kArrowStreamContentType = "application/vnd.apache.arrow.stream";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

struct HttpResponse {
  uint16_t status = 200;
  HeaderMap headers;
  std::vector<uint8_t> body;
  // Deferred access work of the call that produced this answer; present only
  // when it holds pending work.
  std::optional<hooks::AccessSink> access_sink;

  // `status` with a plain-text body ("text/plain; charset=utf-8").
  static HttpResponse Text(uint16_t status, std::string_view text);
  // `status` without body or headers.
  static HttpResponse Empty(uint16_t status);
};

}  // namespace tazu_rpc::http
