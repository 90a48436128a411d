/*
 * Logs SQL permission refusals as warnings, keyed by principal and target. Errors that are neither
 * unauthorized nor marked with kPermissionErrorPrefix are dropped in report(), so callers may pass
 * it any error.
 */
#include "corvane_server/session/sql_refusal_log.h"

#include <string>
#include <utility>

#include "corvane_server/session/principal_key.h"
#include "utf8/utf8.h"

namespace corvane_server::session {
namespace {

// `text` cut to about `limit` bytes at a character's end, ill-formed bytes
// repaired, with "..." where it was cut.
std::string Clipped(std::string_view text, size_t limit) {
  std::string out;
  // Size is tested before each append, so the last character may overshoot: with limit 4,
  // three-byte characters fill 6 bytes.
  while (!text.empty() && out.size() < limit)
    text.remove_prefix(utf8::AppendRepairedSequence(out, text));
  if (!text.empty()) out += "...";
  return out;
}

}  // namespace

SqlRefusalLog::SqlRefusalLog(logging::BurstClock now)
    : log_(logging::Level::kWarn, "corvane_server", kSqlRefusedMessage, std::move(now)) {}

void SqlRefusalLog::report(std::string_view principal_key, std::string_view target,
                           const backend::AdbcError& error) {
  if (error.status() != ADBC_STATUS_UNAUTHORIZED && !error.message().starts_with(kPermissionErrorPrefix))
    return;
  const PrincipalName who = SplitPrincipalKey(principal_key);
  std::string key(principal_key);
  // The separator keeps pairs such as "ab" with "c" and "a" with "bc" from sharing a key.
  key += '\0';
  key += target;
  log_.Record(key, {{"principal", std::string(who.name)},
                    {"domain", std::string(who.domain)},
                    {"target", std::string(target)},
                    {"refused", Clipped(error.message(), kMaxRefusedBytes)}});
}

}  // namespace corvane_server::session
