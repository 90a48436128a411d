/*
 * Checks the form of protocol names and builds the errors for requests that name no protocol, an
 * unhosted one or an unknown method, each listing the valid choices.
 */
#include "tazu_rpc/server/binding.h"

#include "tazu_rpc/debug_text.h"

namespace tazu_rpc::binding {

RpcError protocol_not_specified(const std::vector<std::string>& hosted) {
  return RpcError::WithMessage(
      "ProtocolError",
      "Request carries no 'tazu_rpc.protocol' routing key. Every request must name the protocol "
      "it addresses. This server hosts: " +
          DebugList(hosted) + ".");
}

// Shares its error type with protocol_not_specified, so only the message tells the two cases
// apart.
RpcError protocol_not_supported(std::string_view protocol, const std::vector<std::string>& hosted) {
  return RpcError::WithMessage("ProtocolError", "This server does not host protocol " +
                                                    DebugQuote(protocol) +
                                                    ". Hosted: " + DebugList(hosted) + ".");
}

bool validate_protocol_name(std::string_view protocol) {
  // The empty check must come first, since protocol[0] is read below; the limit counts bytes.
  if (protocol.empty() || protocol.size() > 255) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(protocol[0]) && protocol[0] != '_') return false;
  // Dots and digits are allowed after the first character only: "a.b2" passes, "2a" and ".a" fail,
  // as does any non-ASCII byte.
  for (const char c : protocol.substr(1)) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return false;
  }
  return true;
}

RpcError unknown_method(std::string_view protocol, std::string_view method,
                        const std::vector<std::string>& available) {
  std::string message = "Protocol '";
  message += protocol;
  message += "' has no method '";
  message += method;
  message += "'. Available: ";
  message += DebugList(available);
  return RpcError::WithMessage("AttributeError", std::move(message));
}

}  // namespace tazu_rpc::binding
