// Random identifiers: UUID version 4 from the secure random source.
#pragma once

#include <string>

namespace tazu_rpc::crypto {

// 36 characters, lower-case hexadecimal with hyphens after 8, 12, 16 and 20
// digits: "0f8b5c2e-7d3a-4e1b-9c6d-2a4b8e0f1c3d".
std::string RandomUuidV4();

}  // namespace tazu_rpc::crypto
