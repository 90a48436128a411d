// The text rules of HTTP header names and values, as this server reads and
// sends them: shared by the HTTP transport and the sticky sessions, whose
// echo headers are checked against them when the sessions are set up.
#pragma once

#include <string>
#include <string_view>

namespace tazu_rpc {

// `text` with ASCII letters folded to lower case.
std::string ascii_lower(std::string_view text);
// True when the two texts are equal ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// A value made only of visible ASCII (0x20 to 0x7E) and horizontal tab: the
// form in which this transport reads its own request headers. Any other
// byte makes the header count as missing.
bool is_visible_header_value(std::string_view value);
// A value that may be sent: no byte below 0x20 other than tab, and no 0x7F
// (bytes of 0x80 and above pass).
bool is_valid_header_value(std::string_view value);
// A token as HTTP field names are made of (RFC 9110 tchar), not empty.
bool is_header_name(std::string_view name);

}  // namespace tazu_rpc
