/*
 * Builds two ADBC errors from a subject and a fixed phrase, for example "session was not found";
 * exceeded quotas report INVALID_STATE.
 */
#include "corvane_server/session/errors.h"

#include <string>

namespace corvane_server::session {

AdbcError not_found(std::string_view subject) {
  return backend::MakeAdbcError(ADBC_STATUS_NOT_FOUND, std::string(subject) + " was not found");
}

AdbcError quota_exceeded(std::string_view subject) {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_STATE, std::string(subject) + " quota exceeded");
}

}  // namespace corvane_server::session
