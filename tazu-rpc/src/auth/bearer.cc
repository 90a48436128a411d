/*
 * Builds an authenticator over a fixed token table. The map is drained into a constant vector
 * shared by copies of the returned function, and a request with no token or an unknown one comes
 * back anonymous, not as an error.
 */
#include "tazu_rpc/auth/bearer.h"

#include <openssl/crypto.h>

#include <memory>
#include <utility>
#include <vector>

namespace tazu_rpc::auth::bearer {
namespace {

struct Entry {
  std::string token;
  AuthContext context;
};

}  // namespace

AuthenticateFn bearer_authenticate_static(std::map<std::string, AuthContext> table) {
  auto entries = std::make_shared<std::vector<Entry>>();
  entries->reserve(table.size());
  while (!table.empty()) {
    // Extracting the node lets the key be moved out; inside a map it is const and would have to be
    // copied.
    auto node = table.extract(table.begin());
    entries->push_back({std::move(node.key()), std::move(node.mapped())});
  }
  return [entries = std::shared_ptr<const std::vector<Entry>>(std::move(entries))](
             const AuthRequest& request) -> Result<AuthContext> {
    const std::optional<std::string_view> token = extract_bearer(request);
    if (!token) return AuthContext::Anonymous();
    // Every entry is visited, and every equal-length token compared over its
    // whole length; a later match never displaces the first.
    const Entry* selected = nullptr;
    for (const Entry& entry : *entries) {
      // CRYPTO_memcmp reads the same number of bytes from both sides, so lengths must match first.
      if (entry.token.size() != token->size()) continue;
      const bool equal = CRYPTO_memcmp(entry.token.data(), token->data(), token->size()) == 0;
      if (equal && selected == nullptr) selected = &entry;
    }
    if (selected == nullptr) return AuthContext::Anonymous();
    return selected->context;
  };
}

}  // namespace tazu_rpc::auth::bearer
