/*
 * Builds the unary handlers for calls on a connection: opening and closing it, transactions,
 * options, new statements and metadata. A factory captures the session manager and returns a
 * callable that reads the request, runs one operation on the session and turns the outcome into an
 * answer. Opening and closing talk to the manager directly and check the protocol version and
 * principal themselves; the others receive their session from named_frame or typed_frame. A
 * request that cannot be decoded becomes a protocol error, while a failed session operation
 * becomes an ADBC error. Metadata that comes as rows goes through reader_answer.
 */
#include "corvane_server/service/connection_methods.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "corvane_protocol/option_value.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/service/open_binding.h"
#include "handler_support.h"

namespace corvane_server::service {

namespace requests = corvane_protocol::requests;
namespace responses = corvane_protocol::responses;
using detail::Answer;
using detail::CallContext;
using detail::Request;

// This and rollback_session have the form that transaction_handler takes as its operation, so one
// factory serves both calls.
session::Result<void> commit_session(session::Session& session) { return session.commit(); }
session::Result<void> rollback_session(session::Session& session) { return session.rollback(); }

// Passing through a set sorts the codes and drops repeats: {3, 1, 3} becomes {1, 3}. An empty list
// stays empty.
std::vector<uint32_t> info_code_set(const std::vector<int64_t>& codes) {
  std::set<uint32_t> unique;
  // The cast keeps the low 32 bits, so only codes from 0 to 4294967295 come through unchanged.
  for (int64_t code : codes) unique.insert(static_cast<uint32_t>(code));
  return {unique.begin(), unique.end()};
}

tazu_rpc::server::UnaryHandler open_connection_handler(SessionManagerPtr manager) {
  return [manager = std::move(manager)](const Request& request, const CallContext& context) -> Answer {
    // The version is checked before the record is read, so a version mismatch is reported as such
    // and not as a malformed field.
    TAZU_RETURN_NOT_OK(require_protocol_version(request));
    auto record = read_typed_request<requests::OpenConnectionRequest>(request);
    if (!record) return std::unexpected(protocol_error(record.error()));
    TAZU_ASSIGN_OR_RETURN(std::string principal, manager->principal(context.auth()));
    // Both option lists are converted before the session is opened, so a bad option leaves no
    // session behind. Only the lists are moved out of the record; its target is still read below.
    auto database = requests::NamedOptionsIntoAdbc(std::move(record->database_options));
    if (!database) return std::unexpected(protocol_error(database.error()));
    auto connection = requests::NamedOptionsIntoAdbc(std::move(record->connection_options));
    if (!connection) return std::unexpected(protocol_error(connection.error()));
    TAZU_ASSIGN_OR_RETURN(OpenBinding binding, open_binding(manager, principal, context));
    auto session_id = manager->open_on_transport(principal, record->target, std::move(*database),
                                                 std::move(*connection), std::move(binding.transport_id),
                                                 std::move(binding.peer));
    if (!session_id) return std::unexpected(adbc_error(session_id.error()));
    // A connection transport that frees idle connections keeps this one
    // while the session it opened is open.
    if (const auto& holds = context.connection_holds()) {
      // The lookup can fail if the session has gone in the meantime. No hold is placed then, and
      // the answer is still sent.
      if (auto opened = manager->get(*session_id, principal)) holds->hold(*opened);
    }
    // The id is moved only here, after the lookup for the hold has read it.
    return session_response_or_close(std::move(*session_id), response_limit(context), *manager, principal);
  };
}

// The operation is copied into the callable, so whatever it refers to must live as long as the
// handler.
tazu_rpc::server::UnaryHandler transaction_handler(SessionManagerPtr manager, SessionOperation operation) {
  return detail::named_frame(
      std::move(manager), [operation](SessionLookup& lookup, const Request&, const CallContext&) {
        return detail::ok_or_adbc(operation(*lookup.session));
      });
}

tazu_rpc::server::UnaryHandler cancel_connection_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request&, const CallContext&) -> Answer {
        const backend::CancelHandlePtr& cancel = lookup.session->connection_cancel();
        // A session may have no cancel handle. There is nothing to interrupt then, and the call
        // still succeeds.
        if (!cancel) return ok_response();
        return detail::ok_or_adbc(cancel->cancel());
      });
}

// Uses no frame: the id and the principal go straight to the manager, so an unknown session is
// reported through the result of close itself.
tazu_rpc::server::UnaryHandler close_connection_handler(SessionManagerPtr manager) {
  return [manager = std::move(manager)](const Request& request, const CallContext& context) -> Answer {
    TAZU_RETURN_NOT_OK(require_protocol_version(request));
    TAZU_ASSIGN_OR_RETURN(std::string principal, manager->principal(context.auth()));
    TAZU_ASSIGN_OR_RETURN(std::string_view session_id, text_parameter(request, "session_id"));
    return detail::ok_or_adbc(manager->close(std::string(session_id), principal));
  };
}

tazu_rpc::server::UnaryHandler new_statement_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request&, const CallContext& context) -> Answer {
        auto statement_id = lookup.session->new_statement();
        if (!statement_id) return std::unexpected(adbc_error(statement_id.error()));
        // The id is copied into the response, not moved, because the same call also receives it as
        // its last argument.
        return statement_response_or_close(responses::StatementResponse{lookup.session_id, *statement_id},
                                           response_limit(context), *lookup.session, *statement_id);
      });
}

tazu_rpc::server::UnaryHandler set_connection_option_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::SetConnectionOptionRequest>(
      std::move(manager),
      [](session::Session& session, requests::SetConnectionOptionRequest record, const CallContext&) -> Answer {
        // The value is converted before the session is touched, so one that cannot be converted
        // leaves the option as it was.
        auto value = std::move(record.value).IntoAdbc();
        if (!value) return std::unexpected(protocol_error(value.error()));
        return detail::ok_or_adbc(
            session.set_connection_option(std::move(record.key), std::move(*value)));
      });
}

tazu_rpc::server::UnaryHandler get_connection_option_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request& request, const CallContext&) -> Answer {
        TAZU_ASSIGN_OR_RETURN(std::string_view key, text_parameter(request, "key"));
        TAZU_ASSIGN_OR_RETURN(std::string_view value_type, text_parameter(request, "value_type"));
        // The parameters are only views, so the session is given strings of its own.
        auto value = lookup.session->get_connection_option(std::string(key), std::string(value_type));
        if (!value) return std::unexpected(adbc_error(value.error()));
        return option_value_response(*value);
      });
}

namespace {

// Shared tail of the handlers that answer with rows. A failed result becomes an ADBC error;
// otherwise ownership of the reader moves into the registration with the session that produced it.
Answer reader_answer(session::Session& session, session::Result<backend::BatchReaderPtr> reader,
                     const CallContext& context) {
  if (!reader) return std::unexpected(adbc_error(reader.error()));
  return register_reader_result(session, std::move(*reader), context);
}

}  // namespace

tazu_rpc::server::UnaryHandler get_info_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::GetInfoRequest>(
      std::move(manager),
      [](session::Session& session, requests::GetInfoRequest record, const CallContext& context) -> Answer {
        // Absent codes and an empty list stay distinct: the first reaches the session as nullopt,
        // the second as an empty vector.
        std::optional<std::vector<uint32_t>> codes;
        if (record.codes) codes = info_code_set(*record.codes);
        return reader_answer(session, session.get_info(std::move(codes)), context);
      });
}

tazu_rpc::server::UnaryHandler get_objects_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::GetObjectsRequest>(
      std::move(manager),
      [](session::Session& session, requests::GetObjectsRequest record, const CallContext& context) -> Answer {
        // Validated to lie within 0..3.
        const int depth = static_cast<int>(record.depth);
        // The lambda owns the record by value, so the filters can be moved out of it without
        // copying.
        return reader_answer(
            session,
            session.get_objects(depth, std::move(record.catalog), std::move(record.db_schema),
                                std::move(record.table_name), std::move(record.table_types),
                                std::move(record.column_name)),
            context);
      });
}

tazu_rpc::server::UnaryHandler get_table_schema_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::GetTableSchemaRequest>(
      std::move(manager),
      [](session::Session& session, requests::GetTableSchemaRequest record, const CallContext&) -> Answer {
        auto schema = session.get_table_schema(
            std::move(record.catalog), std::move(record.db_schema), std::move(record.table_name));
        if (!schema) return std::unexpected(adbc_error(schema.error()));
        // The first dereference opens the result and the second the schema pointer, so a
        // successful result must hold a schema. No reader is registered for this answer.
        return schema_response(**schema);
      });
}

tazu_rpc::server::UnaryHandler get_table_types_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request&, const CallContext& context) -> Answer {
        // The lookup lives until the lambda returns, so the session reference passed on stays
        // valid throughout the registration.
        return reader_answer(*lookup.session, lookup.session->get_table_types(), context);
      });
}

tazu_rpc::server::UnaryHandler get_statistic_names_handler(SessionManagerPtr manager) {
  return detail::named_frame(
      std::move(manager), [](SessionLookup& lookup, const Request&, const CallContext& context) -> Answer {
        return reader_answer(*lookup.session, lookup.session->get_statistic_names(), context);
      });
}

tazu_rpc::server::UnaryHandler get_statistics_handler(SessionManagerPtr manager) {
  return detail::typed_frame<requests::GetStatisticsRequest>(
      std::move(manager),
      [](session::Session& session, requests::GetStatisticsRequest record,
         const CallContext& context) -> Answer {
        // The session call is an argument here, so it has returned before reader_answer starts,
        // and its failure travels inside the result.
        return reader_answer(
            session,
            session.get_statistics(std::move(record.catalog), std::move(record.db_schema),
                                   std::move(record.table_name), record.approximate),
            context);
      });
}

}  // namespace corvane_server::service
