/*
 * Makes the unary handlers for statements and for closing results. A factory wraps a small lambda
 * in a frame that finds the session and reads the handle before the lambda runs, so the lambdas
 * deal with their own parameters and one piece of session work. Failures keep their origin: a
 * parameter that can't be read becomes a protocol error, a refusal by the session an ADBC error.
 * The handlers hold no statement state; it lives in the session under the statement id.
 */
#include "corvane_server/service/statement_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/requests.h"
#include "handler_support.h"

namespace corvane_server::service {

namespace requests = corvane_protocol::requests;
using detail::Answer;
using detail::CallContext;
using detail::Request;

namespace {

// The named frame followed by the "statement_id" handle.
template <typename Work>
tazu_rpc::server::UnaryHandler statement_frame(SessionManagerPtr manager, Work work) {
  // Builds on named_frame, which supplies the session lookup, and adds the statement handle. A
  // request without a readable statement_id fails before `work` is called. The stored lambda is
  // not mutable, so `work` must be callable as const and can't keep changing state from one call
  // to the next.
  return detail::named_frame(
      std::move(manager),
      [work = std::move(work)](SessionLookup& lookup, const Request& request,
                               const CallContext& context) -> Answer {
        TAZU_ASSIGN_OR_RETURN(std::string_view statement_id, text_parameter(request, "statement_id"));
        // The id is copied into a string of its own, which lets `work` move it on into the
        // session.
        return work(*lookup.session, std::string(statement_id), request, context);
      });
}

}  // namespace

// The record carries the statement id itself, so this handler uses the typed frame and not
// statement_frame.
tazu_rpc::server::UnaryHandler set_statement_option_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::SetStatementOptionRequest>(
      std::move(manager),
      [](session::Session& session, requests::SetStatementOptionRequest record, const CallContext&) -> Answer {
        // The value is converted first, and a value that can't be converted leaves the session
        // untouched. Moving record.value leaves the id and key intact for the call below.
        auto value = std::move(record.value).IntoAdbc();
        if (!value) return std::unexpected(protocol_error(value.error()));
        return detail::ok_or_adbc(session.set_statement_option(
            std::move(record.statement_id), std::move(record.key), std::move(*value)));
      });
}

// Both the key and the wanted value type are passed on as text. This handler does not check them
// against a list, so an unknown one is for the session to judge.
tazu_rpc::server::UnaryHandler get_statement_option_handler(SessionManagerPtr manager) {
  return statement_frame(
      std::move(manager),
      [](session::Session& session, std::string statement_id, const Request& request,
         const CallContext&) -> Answer {
        TAZU_ASSIGN_OR_RETURN(std::string_view key, text_parameter(request, "key"));
        TAZU_ASSIGN_OR_RETURN(std::string_view value_type, text_parameter(request, "value_type"));
        auto value = session.get_statement_option(std::move(statement_id), std::string(key),
                                                  std::string(value_type));
        if (!value) return std::unexpected(adbc_error(value.error()));
        return option_value_response(*value);
      });
}

// The SQL text goes to the session as received; nothing is parsed or executed here.
tazu_rpc::server::UnaryHandler set_sql_query_handler(SessionManagerPtr manager) {
  return statement_frame(
      std::move(manager),
      [](session::Session& session, std::string statement_id, const Request& request,
         const CallContext&) -> Answer {
        TAZU_ASSIGN_OR_RETURN(std::string_view sql, text_parameter(request, "sql"));
        return detail::ok_or_adbc(session.set_sql_query(std::move(statement_id), std::string(sql)));
      });
}

tazu_rpc::server::UnaryHandler set_substrait_plan_handler(SessionManagerPtr manager) {
  return statement_frame(
      std::move(manager),
      [](session::Session& session, std::string statement_id, const Request& request,
         const CallContext&) -> Answer {
        auto payload = corvane_protocol::BinaryValue(*request.batch, "payload");
        if (!payload) return std::unexpected(protocol_error(payload.error()));
        // The bytes are copied into a vector of their own, so the stored plan does not depend on
        // the request batch staying alive.
        return detail::ok_or_adbc(session.set_substrait_plan(
            std::move(statement_id), std::vector<uint8_t>(payload->begin(), payload->end())));
      });
}

// Answers success or failure only; no schema or row count is returned.
tazu_rpc::server::UnaryHandler prepare_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           return detail::ok_or_adbc(session.prepare(std::move(statement_id)));
                         });
}

// Asks the session to cancel and does nothing else: the handler itself neither closes the
// statement nor invalidates its results.
tazu_rpc::server::UnaryHandler cancel_statement_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           return detail::ok_or_adbc(session.cancel_statement(statement_id));
                         });
}

tazu_rpc::server::UnaryHandler execute_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext& context) -> Answer {
                           // Invalidation, execution and registration in one worker job.
                           auto registered = session.execute_into_result(std::move(statement_id));
                           if (!registered) return std::unexpected(adbc_error(registered.error()));
                           // Both halves of the registered pair go into the response, together
                           // with the session and the size limit for this call. The limit is the
                           // call's own budget when that is below kMaxTypedIpcBytes, and
                           // kMaxTypedIpcBytes otherwise.
                           return result_response(session, registered->first, registered->second,
                                                  response_limit(context));
                         });
}

tazu_rpc::server::UnaryHandler execute_update_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           // Earlier results of the statement are invalidated before it runs
                           // again, and if that fails the update is not run. The id is still
                           // needed afterwards, so it is moved only into the last call; moving it
                           // here would leave an unspecified string for the update.
                           auto invalidated = session.invalidate_statement_results(statement_id);
                           if (!invalidated)
                             return std::unexpected(adbc_error(invalidated.error()));
                           auto rows = session.execute_update(std::move(statement_id));
                           if (!rows) return std::unexpected(adbc_error(rows.error()));
                           // The row count may be absent, and update_response passes that on
                           // instead of putting a number in its place.
                           return update_response(*rows);
                         });
}

tazu_rpc::server::UnaryHandler execute_schema_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           // The same order as for an update: asking for the schema also gives up
                           // the statement's earlier results. They stay invalidated when the
                           // schema call below then fails.
                           auto invalidated = session.invalidate_statement_results(statement_id);
                           if (!invalidated)
                             return std::unexpected(adbc_error(invalidated.error()));
                           auto schema = session.execute_schema(std::move(statement_id));
                           if (!schema) return std::unexpected(adbc_error(schema.error()));
                           // Dereferenced twice, once for the result and once for the schema
                           // pointer it holds.
                           return schema_response(**schema);
                         });
}

// Unlike execute_schema, this handler does not invalidate first, so a client can ask for the
// parameters while it is still reading an earlier result.
tazu_rpc::server::UnaryHandler get_parameter_schema_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           auto schema = session.get_parameter_schema(std::move(statement_id));
                           if (!schema) return std::unexpected(adbc_error(schema.error()));
                           return schema_response(**schema);
                         });
}

// Addresses the statement by id alone; an error for an id the session refuses comes back as an
// ADBC error.
tazu_rpc::server::UnaryHandler close_statement_handler(SessionManagerPtr manager) {
  return statement_frame(std::move(manager),
                         [](session::Session& session, std::string statement_id, const Request&,
                            const CallContext&) -> Answer {
                           return detail::ok_or_adbc(session.close_statement(statement_id));
                         });
}

// A result is addressed by its own id and the request carries no statement_id, so statement_frame
// would reject it. The plain named frame is used and the handle is read here.
tazu_rpc::server::UnaryHandler close_result_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request& request, const CallContext&) -> Answer {
        TAZU_ASSIGN_OR_RETURN(std::string_view result_id, text_parameter(request, "result_id"));
        return detail::ok_or_adbc(lookup.session->close_result(std::string(result_id)));
      });
}

}  // namespace corvane_server::service
