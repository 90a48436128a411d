// The session and manager operations the handlers call that the session
// layer is still gaining (opening and closing sessions, statements, results,
// transactions). Each forwards to the operation when the session layer has
// it and otherwise fails with ADBC_STATUS_NOT_IMPLEMENTED, so the service
// builds against either state of that layer. Once every operation exists
// these wrappers collapse into direct calls.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/session/manager.h"
#include "corvane_server/session/session.h"

namespace corvane_server::service::calls {

// The operation goes first in the message, so callers pass a phrase that can start the sentence:
// "commit" gives "commit is not available in this build".
inline backend::AdbcError missing(std::string_view operation) {
  return backend::MakeAdbcError(ADBC_STATUS_NOT_IMPLEMENTED,
                                std::string(operation) + " is not available in this build");
}

// The manager type is a template parameter although it has a default. The requires test depends on
// it, so an absent member makes the test false instead of stopping the build, and the branch not
// taken is never instantiated. The other wrappers here rely on the same rule, and turning one into
// a plain function would break it.
template <typename M = session::SessionManager>
session::Result<std::string> open_session(M& manager, const std::string& principal,
                                          const std::string& target, backend::OptionList database,
                                          backend::OptionList connection,
                                          std::optional<std::string> transport_id) {
  // The expression inside requires is not evaluated, so its std::move calls take nothing and the
  // arguments are still whole for the real call. The return type is tested too: a member of the
  // right name whose answer does not convert counts as absent.
  if constexpr (requires {
                  {
                    manager.open_on_transport(principal, target, std::move(database),
                                              std::move(connection), std::move(transport_id))
                  } -> std::convertible_to<session::Result<std::string>>;
                }) {
    return manager.open_on_transport(principal, target, std::move(database), std::move(connection),
                                     std::move(transport_id));
  } else {
    return std::unexpected(missing("opening a session"));
  }
}

// Both the id and the principal go to the manager; this wrapper compares neither.
template <typename M = session::SessionManager>
session::Result<void> close_session(M& manager, const std::string& session_id,
                                    const std::string& principal) {
  if constexpr (requires {
                  { manager.close(session_id, principal) } -> std::convertible_to<session::Result<void>>;
                }) {
    return manager.close(session_id, principal);
  } else {
    return std::unexpected(missing("closing a session"));
  }
}

// An error from the session itself passes through unchanged. The not-implemented status made here
// stands for an absent member, not for a commit that failed.
template <typename S = session::Session>
session::Result<void> commit(S& session) {
  if constexpr (requires { { session.commit() } -> std::convertible_to<session::Result<void>>; }) {
    return session.commit();
  } else {
    return std::unexpected(missing("commit"));
  }
}

template <typename S = session::Session>
session::Result<void> rollback(S& session) {
  if constexpr (requires { { session.rollback() } -> std::convertible_to<session::Result<void>>; }) {
    return session.rollback();
  } else {
    return std::unexpected(missing("rollback"));
  }
}

// The string is handed back as the session made it, and callers use it as the statement id.
template <typename S = session::Session>
session::Result<std::string> new_statement(S& session) {
  if constexpr (requires {
                  { session.new_statement() } -> std::convertible_to<session::Result<std::string>>;
                }) {
    return session.new_statement();
  } else {
    return std::unexpected(missing("new_statement"));
  }
}

// Key and value are taken by value so that the session can take them over without another copy.
template <typename S = session::Session>
session::Result<void> set_connection_option(S& session, std::string key, backend::OptionValue value) {
  if constexpr (requires {
                  {
                    session.set_connection_option(std::move(key), std::move(value))
                  } -> std::convertible_to<session::Result<void>>;
                }) {
    return session.set_connection_option(std::move(key), std::move(value));
  } else {
    return std::unexpected(missing("set_connection_option"));
  }
}

// The test passes an rvalue string, so a member taking std::string or const std::string& matches,
// while one taking a mutable reference would select the fallback.
template <typename S = session::Session>
session::Result<void> cancel_statement(S& session, std::string statement_id) {
  if constexpr (requires {
                  { session.cancel_statement(std::move(statement_id)) } -> std::convertible_to<session::Result<void>>;
                }) {
    return session.cancel_statement(std::move(statement_id));
  } else {
    return std::unexpected(missing("cancel_statement"));
  }
}

template <typename S = session::Session>
session::Result<void> close_statement(S& session, std::string statement_id) {
  if constexpr (requires {
                  { session.close_statement(std::move(statement_id)) } -> std::convertible_to<session::Result<void>>;
                }) {
    return session.close_statement(std::move(statement_id));
  } else {
    return std::unexpected(missing("close_statement"));
  }
}

template <typename S = session::Session>
session::Result<void> invalidate_statement_results(S& session, std::string statement_id) {
  // Three cases, and their order matters. A member returning Result<void> also satisfies the
  // looser second test, so with the tests swapped its errors would be dropped.
  if constexpr (requires {
                  {
                    session.invalidate_statement_results(std::move(statement_id))
                  } -> std::convertible_to<session::Result<void>>;
                }) {
    return session.invalidate_statement_results(std::move(statement_id));
  } else if constexpr (requires { session.invalidate_statement_results(std::move(statement_id)); }) {
    // Reached when the call compiles but its return type does not convert, as with a void member.
    // There is no result to forward, so a completed call counts as success.
    session.invalidate_statement_results(std::move(statement_id));
    return {};
  } else {
    return std::unexpected(missing("invalidate_statement_results"));
  }
}

template <typename S = session::Session>
session::Result<void> close_result(S& session, std::string result_id) {
  if constexpr (requires {
                  { session.close_result(std::move(result_id)) } -> std::convertible_to<session::Result<void>>;
                }) {
    return session.close_result(std::move(result_id));
  } else {
    return std::unexpected(missing("close_result"));
  }
}

// A result without a statement (catalog queries, partitions).
template <typename S = session::Session>
session::Result<std::string> insert_query_result(S& session, arrow::SchemaPtr schema,
                                                 backend::BatchReaderPtr reader) {
  // The empty optional says that the result belongs to no statement. It is spelled out with its
  // type so that the test and the real call pass the same argument.
  if constexpr (requires {
                  {
                    session.insert_query_result(std::optional<std::string>(), std::move(schema),
                                                std::move(reader))
                  } -> std::convertible_to<session::Result<std::string>>;
                }) {
    return session.insert_query_result(std::optional<std::string>(), std::move(schema),
                                       std::move(reader));
  } else {
    return std::unexpected(missing("insert_query_result"));
  }
}

// The result of one execution of `statement_id`; answers the new result id.
template <typename S = session::Session>
session::Result<std::string> insert_statement_query_result(S& session, std::string statement_id,
                                                           session::QueryResult result) {
  // Tests only that the call compiles, because the return type is sorted out below and more than
  // one shape is accepted.
  if constexpr (requires {
                  session.insert_statement_query_result(std::move(statement_id), std::move(result));
                }) {
    auto inserted = session.insert_statement_query_result(std::move(statement_id), std::move(result));
    if (!inserted) return std::unexpected(std::move(inserted).error());
    // The value is either the id itself or a tuple-like value with the id in front: a pair of "r1"
    // and a schema answers "r1". The choice has to be made at compile time, since std::get does
    // not compile on a string.
    if constexpr (std::is_convertible_v<decltype(*inserted), std::string>) {
      return std::string(*inserted);
    } else {
      return std::string(std::get<0>(*inserted));
    }
  } else {
    // The result was taken by value, so this call's hold on it ends here and nothing has been
    // registered.
    return std::unexpected(missing("insert_statement_query_result"));
  }
}

}  // namespace corvane_server::service::calls
