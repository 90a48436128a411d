// Identifiers of sessions, transports, statements, results and uploads.
#pragma once

#include <string>

namespace corvane_server::session {

// A fresh random UUID version 4 (RFC 9562 variant) in canonical lower-case
// hyphenated form: 36 characters, groups of 8-4-4-4-12 hexadecimal digits.
// Drawn from the operating system's secure random source; never fails.
std::string new_uuid_v4();

}  // namespace corvane_server::session
