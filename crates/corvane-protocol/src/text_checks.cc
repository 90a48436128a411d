/*
 * Refuses text that holds a NUL byte and, for handles and option keys, empty text too.
 */
#include "corvane_protocol/text_checks.h"

namespace corvane_protocol::requests {

Result<void> ValidateHandle(std::string_view text) {
  if (text.empty()) {
    return Fail(ProtocolError::InvalidWireData("handle or option key must not be empty"));
  }
  return ValidateText(text);
}

Result<void> ValidateText(std::string_view text) {
  // Searches the view's full length, so an embedded NUL is found. Empty text passes here.
  if (text.find('\0') != std::string_view::npos) {
    return Fail(ProtocolError::InvalidWireData("text must not contain NUL"));
  }
  return {};
}

}  // namespace corvane_protocol::requests
