// The standard reason phrases of HTTP status codes (the IANA registry), for
// messages that name a status: "404 Not Found".
#pragma once

#include <string>
#include <string_view>

namespace tazu_rpc::http {

// The registered phrase, or "<unknown status code>".
std::string_view ReasonPhrase(long status);

// The code, a space and its phrase: "302 Found", "599 <unknown status code>".
std::string StatusText(long status);

}  // namespace tazu_rpc::http
