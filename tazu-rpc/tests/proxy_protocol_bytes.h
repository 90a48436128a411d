// Byte builders for PROXY v2 preambles in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace tazu_rpc::proxy_protocol::testing {

inline std::vector<uint8_t> Bytes(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

// The signature, the version/command and family bytes, L = body size, body.
inline std::vector<uint8_t> Preamble(uint8_t version_command, uint8_t family,
                                     const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                              0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  out.push_back(version_command);
  out.push_back(family);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The endpoint-id TLV: type 0xE0, length, `version`, `endpoint_id`.
inline std::vector<uint8_t> IrohTlv(uint8_t version, const std::vector<uint8_t>& endpoint_id) {
  const size_t length = 1 + endpoint_id.size();
  std::vector<uint8_t> out = {0xE0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              version};
  out.insert(out.end(), endpoint_id.begin(), endpoint_id.end());
  return out;
}

}  // namespace tazu_rpc::proxy_protocol::testing
