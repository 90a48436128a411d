// Checks of the texts that clients send.
//
// Handles (session, statement and result ids, target names, option keys) must
// be non-empty and free of NUL bytes; free texts (SQL and the other text
// parameters) only free of NUL bytes. There is no length limit and no
// character class: any other UTF-8, spaces included, passes.
#pragma once

#include <string_view>

#include "corvane_protocol/protocol_error.h"

namespace corvane_protocol::requests {

// kInvalidWireData "handle or option key must not be empty" for the empty
// text, then "text must not contain NUL" for a text holding a 0x00 byte.
Result<void> ValidateHandle(std::string_view text);

// kInvalidWireData "text must not contain NUL" for a text holding a 0x00
// byte; the empty text passes.
Result<void> ValidateText(std::string_view text);

}  // namespace corvane_protocol::requests
