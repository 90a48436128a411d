// Connection operations of a session, each one job of the worker holding the
// connection lock for its backend call.
#include <utility>
#include <vector>

#include "corvane_server/backend/option_merge.h"
#include "corvane_server/session/session.h"

namespace corvane_server::session {

using backend::BackendConnection;

namespace {

// Submits `op(BackendConnection&)` as one job, which a caller that gives it
// up cancels through the connection.
template <typename Op>
auto ConnectionCall(SessionWorker& worker, const SessionResourcesPtr& resources, Op op) {
  // The job owns its operation and a reference to the resources, so both stay alive even if the
  // caller gives up waiting. The lambda is mutable because an operation may move its captured
  // arguments out when it runs.
  return worker.call([resources, op = std::move(op)]() mutable {
    using R = std::invoke_result_t<Op&, BackendConnection&>;
    // This comes before the backend call so that a caller giving up during that call has a handle
    // to cancel through. If it fails, the backend is not called and the error is returned in the
    // operation's own result type, which lets one helper serve void, option, schema and reader
    // results.
    if (auto going = SessionWorker::cancel_through(resources->connection_cancel); !going)
      return R(std::unexpect, std::move(going).error());
    // The operation is passed as an lvalue, matching the Op& used to work out R, and its result
    // becomes the job's result.
    return with_connection(*resources, op);
  });
}

}  // namespace

// The policy is checked on the caller's thread, before anything is queued, so a refused key costs
// no worker time and never reaches the backend.
Result<void> Session::set_connection_option(std::string key, backend::OptionValue value) {
  if (!connection_option_policy_.Permits(key)) {
    // The error text is built from the key here, while it is still intact; the permitted path
    // below moves it into the job.
    return std::unexpected(backend::refused_client_option("connection", key, connection_option_policy_));
  }
  return ConnectionCall(*worker_, resources_,
                        [key = std::move(key), value = std::move(value)](BackendConnection& c) mutable {
                          // The value is moved out of the closure, so this operation can be run
                          // only once.
                          return c.set_option(key, std::move(value));
                        });
}

Result<void> Session::commit() {
  return ConnectionCall(*worker_, resources_, [](BackendConnection& c) { return c.commit(); });
}

Result<void> Session::rollback() {
  return ConnectionCall(*worker_, resources_, [](BackendConnection& c) { return c.rollback(); });
}

// The policy checked by set_connection_option is not consulted for reads. The requested type
// travels as text, and get_option_of_type picks the matching read from it inside the job.
Result<backend::OptionValue> Session::get_connection_option(std::string key, std::string value_type) {
  return ConnectionCall(*worker_, resources_,
                        [key = std::move(key), value_type = std::move(value_type)](
                            BackendConnection& c) { return get_option_of_type(c, key, value_type); });
}

// The names are moved into the closure because the job may outlast this call. An absent catalog or
// schema stays an empty optional, distinct from an empty string, down to the backend.
Result<arrow::SchemaPtr> Session::get_table_schema(std::optional<std::string> catalog,
                                                   std::optional<std::string> db_schema,
                                                   std::string table_name) {
  return ConnectionCall(*worker_, resources_,
                        [catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name)](BackendConnection& c) {
                          return c.get_table_schema(catalog, db_schema, table_name);
                        });
}

// No codes and an empty list of codes are different requests, and the optional is handed on as it
// came to keep them apart.
Result<backend::BatchReaderPtr> Session::get_info(std::optional<std::vector<uint32_t>> codes) {
  return ConnectionCall(*worker_, resources_, [codes = std::move(codes)](BackendConnection& c) {
    return c.get_info(codes);
  });
}

// Depth and filters go to the backend unchanged, so judging their values is left to it. The job
// ends when the reader is returned; pulling batches from that reader happens outside this job.
Result<backend::BatchReaderPtr> Session::get_objects(int depth, std::optional<std::string> catalog,
                                                     std::optional<std::string> db_schema,
                                                     std::optional<std::string> table_name,
                                                     std::optional<std::vector<std::string>> table_types,
                                                     std::optional<std::string> column_name) {
  return ConnectionCall(*worker_, resources_,
                        [depth, catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name), table_types = std::move(table_types),
                         column_name = std::move(column_name)](BackendConnection& c) {
                          return c.get_objects(depth, catalog, db_schema, table_name, table_types,
                                               column_name);
                        });
}

Result<backend::BatchReaderPtr> Session::get_table_types() {
  return ConnectionCall(*worker_, resources_,
                        [](BackendConnection& c) { return c.get_table_types(); });
}

Result<backend::BatchReaderPtr> Session::get_statistic_names() {
  return ConnectionCall(*worker_, resources_,
                        [](BackendConnection& c) { return c.get_statistic_names(); });
}

Result<backend::BatchReaderPtr> Session::get_statistics(std::optional<std::string> catalog,
                                                        std::optional<std::string> db_schema,
                                                        std::optional<std::string> table_name,
                                                        bool approximate) {
  return ConnectionCall(*worker_, resources_,
                        [catalog = std::move(catalog), db_schema = std::move(db_schema),
                         table_name = std::move(table_name), approximate](BackendConnection& c) {
                          return c.get_statistics(catalog, db_schema, table_name, approximate);
                        });
}

// The partition bytes are owned by the closure and passed on without being interpreted or verified
// here.
Result<backend::BatchReaderPtr> Session::read_partition(std::vector<uint8_t> partition) {
  return ConnectionCall(*worker_, resources_, [partition = std::move(partition)](BackendConnection& c) {
    return c.read_partition(partition);
  });
}

}  // namespace corvane_server::session
