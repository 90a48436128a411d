// Fuzz target over the key-set reader: any input gives a key set or a
// description, never a crash, a leak or undefined behaviour, and a refusal
// always says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tazu_rpc/auth/jwt/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto jwks = tazu_rpc::auth::jwt::ReadJwks(text);
  if (!jwks) {
    if (jwks.error().empty()) std::abort();
    return 0;
  }
  return 0;
}
