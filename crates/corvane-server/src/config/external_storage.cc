/*
 * Checks the external storage settings and finds the key pair that goes with them. validate()
 * looks at the configured fields in a fixed order and returns the message of the first that fails;
 * it does not look at the key pair. credentials() resolves the id and then the secret, each on its
 * own, so one may come from the configuration and the other from the environment. Neither changes
 * the configuration.
 */
#include <cstdlib>

#include "arrow/validate.h"
#include "corvane_server/config/external_storage_config.h"
#include "url/url.h"
#include "tazu_rpc/auth/white_space.h"

namespace corvane_server::config {
namespace {

using tazu_rpc::auth::IsBlank;
using tazu_rpc::auth::TrimWhiteSpace;

std::unexpected<std::string> Fail(std::string message) {
  return std::unexpected(std::move(message));
}

// One half of the key pair: the configured value when given (empty fails),
// else the variable when it is set, UTF-8 and not empty.
std::expected<std::string, std::string> Resolve(const std::optional<std::string>& configured,
                                                const char* variable) {
  const auto missing = [&] {
    return Fail(std::string("external_storage needs credentials: set them in the configuration or ") +
                variable);
  };
  if (configured) {
    // No fallback here: an empty configured value fails even when the variable is set.
    if (configured->empty()) return missing();
    return *configured;
  }
  const char* value = std::getenv(variable);
  if (value == nullptr) return missing();
  const std::string_view text(value);
  if (text.empty() || !arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    return missing();
  }
  return std::string(text);
}

}  // namespace

std::expected<void, std::string> ExternalStorageConfig::validate() const {
  auto url = url::Parse(endpoint);
  // The test of `url` itself must come first, because the others read through it.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Fail("external_storage.endpoint must be an absolute http(s) URL");
  }
  if (url->query || url->fragment) {
    return Fail("external_storage.endpoint must not have a query or fragment");
  }
  if (IsBlank(bucket)) return Fail("external_storage.bucket must not be empty");
  if (IsBlank(region)) return Fail("external_storage.region must not be empty");
  // Both ends are accepted; 604800 seconds is 7 * 86400, seven days.
  if (url_ttl_seconds < 1 || url_ttl_seconds > 604800) {
    return Fail("external_storage.url_ttl_seconds must be between 1 and 604800");
  }
  if (threshold_bytes == 0 || max_upload_bytes == 0) {
    return Fail("external_storage.threshold_bytes and max_upload_bytes must be positive");
  }
  return {};
}

std::expected<StorageCredentials, std::string> ExternalStorageConfig::credentials() const {
  // When the id fails the secret is not looked up, so the message names only the first variable.
  auto id = Resolve(access_key_id, "AWS_ACCESS_KEY_ID");
  if (!id) return std::unexpected(std::move(id).error());
  auto secret = Resolve(secret_access_key, "AWS_SECRET_ACCESS_KEY");
  if (!secret) return std::unexpected(std::move(secret).error());
  return StorageCredentials{std::move(*id), std::move(*secret)};
}

}  // namespace corvane_server::config
