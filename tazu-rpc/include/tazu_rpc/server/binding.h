// Protocol routing errors and the protocol-name rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::binding {

// "ProtocolError": the request names no protocol; lists the hosted ones.
RpcError protocol_not_specified(const std::vector<std::string>& hosted);

// "ProtocolError": `protocol` is not hosted here; lists the hosted ones.
RpcError protocol_not_supported(std::string_view protocol, const std::vector<std::string>& hosted);

// A valid protocol name is 1 to 255 bytes, starts with an ASCII letter or '_'
// and continues with ASCII letters, digits, '_' or '.'.
bool validate_protocol_name(std::string_view protocol);

// "AttributeError": `protocol` has no method `method`; lists `available`
// (already in the order to show).
RpcError unknown_method(std::string_view protocol, std::string_view method,
                        const std::vector<std::string>& available);

}  // namespace tazu_rpc::binding
