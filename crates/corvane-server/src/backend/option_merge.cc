/*
 * Merges a client's options with those the server configures for a target. The client's keys are
 * checked against the policy before anything is merged, and one refused key fails the whole call;
 * after that the server's values overwrite the client's.
 */
#include "corvane_server/backend/option_merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "tazu_rpc/debug_text.h"

namespace corvane_server::backend {

AdbcError refused_client_option(std::string_view kind, std::string_view key,
                                const config::ClientOptionPolicy& policy) {
  const char* reason = policy.IsServerControlled(key) ? "is controlled by the proxy server"
                                                      : "is not allowed by the target policy";
  std::string message = "client ";
  message.append(kind);
  message.append(" option ");
  message.append(tazu_rpc::DebugQuote(key));
  message.push_back(' ');
  message.append(reason);
  return MakeAdbcError(ADBC_STATUS_INVALID_ARGUMENT, std::move(message));
}

Result<OptionList> merge_options(std::string_view kind, OptionList client_options,
                                 const std::vector<corvane_protocol::WireOption>& server_options,
                                 const config::ClientOptionPolicy& policy) {
  // These views point into client_options, so they must be used up before the loop below moves its
  // keys out.
  std::vector<std::string_view> refused;
  for (const auto& [key, value] : client_options) {
    if (!policy.Permits(key)) refused.push_back(key);
  }
  if (!refused.empty()) {
    // Reporting the smallest key makes the error independent of the client's order: "zeta" and
    // "alpha" refused in either order name "alpha".
    const std::string_view first = *std::min_element(refused.begin(), refused.end());
    return std::unexpected(refused_client_option(kind, first, policy));
  }

  std::map<std::string, OptionValue> merged;
  // A key the client repeats keeps its last value.
  for (auto& [key, value] : client_options)
    merged.insert_or_assign(std::move(key), std::move(value));
  for (const corvane_protocol::WireOption& option : server_options) {
    // IntoAdbc consumes its value, and the server's options are const, hence the copy.
    corvane_protocol::JsonOptionValue copy = option.value;
    auto converted = std::move(copy).IntoAdbc();
    if (!converted) return Fail(ADBC_STATUS_INVALID_ARGUMENT, converted.error().ToString());
    merged.insert_or_assign(option.key, std::move(*converted));
  }

  // The map yields its keys sorted, so equal option sets give equal lists.
  OptionList options;
  options.reserve(merged.size());
  for (auto& [key, value] : merged) options.emplace_back(key, std::move(value));
  return options;
}

}  // namespace corvane_server::backend
