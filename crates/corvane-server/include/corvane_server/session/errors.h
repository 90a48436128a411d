// The errors that the session layer raises itself.
//
// They are ADBC errors with vendor code 0, an SQLSTATE of five zero bytes and
// no details. Errors of the backend and of drivers pass through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "corvane_server/backend/adbc_types.h"

namespace corvane_server::session {

using backend::AdbcError;
template <typename T>
using Result = backend::Result<T>;

// "{subject} was not found", ADBC_STATUS_NOT_FOUND.
AdbcError not_found(std::string_view subject);
// "{subject} quota exceeded", ADBC_STATUS_INVALID_STATE.
AdbcError quota_exceeded(std::string_view subject);

}  // namespace corvane_server::session
