/*
 * Opens connections to a target through the ADBC driver manager and presents them as the backend's
 * own connection, statement and cancel objects. open() loads the driver, merges client and server
 * options, connects through the shared databases, runs the init statements and then applies the
 * confinement and the value bound; the connection is handed out only once all of this has
 * succeeded. The adapters forward calls to the manager object they own, wrapping its readers as
 * BatchReader objects and passing its schemas through adbc::ToArrowSchema.
 */
#include "corvane_server/backend/driver_manager_backend.h"

#include <span>
#include <utility>

#include "adbc/manager.h"
#include "adbc_sqlite/driver.h"
#include "arrow_c_bridge.h"
#include "corvane_server/backend/option_merge.h"
#include "expected/propagate.h"
#include "shared_databases.h"

namespace corvane_server::backend {
namespace {

// Holds the manager's cancel handle alone, with no reference to the adapter that gave it out, so a
// caller may keep it longer than the statement or connection.
class ManagerCancel : public CancelHandle {
 public:
  explicit ManagerCancel(adbc::CancelHandle handle) : handle_(std::move(handle)) {}
  // A no-op success once the object is released; never touches freed state.
  Result<void> cancel() override { return handle_.Cancel(); }

 private:
  adbc::CancelHandle handle_;
};

// Owns one manager statement. Option reads have one method per type, and the type asked for goes
// to the manager as it is, with no conversion between types here.
class ManagerStatement : public BackendStatement {
 public:
  explicit ManagerStatement(adbc::Statement statement) : statement_(std::move(statement)) {}

  Result<void> set_option(const std::string& key, OptionValue value) override {
    return statement_.SetOption(key, value);
  }
  Result<std::string> get_option_string(const std::string& key) override {
    return statement_.GetOption(key);
  }
  Result<OptionBytes> get_option_bytes(const std::string& key) override {
    return statement_.GetOptionBytes(key);
  }
  Result<int64_t> get_option_int(const std::string& key) override {
    return statement_.GetOptionInt(key);
  }
  Result<double> get_option_double(const std::string& key) override {
    return statement_.GetOptionDouble(key);
  }

  // The batch is dereferenced unchecked, so callers must pass a non-null one.
  Result<void> bind(RecordBatchPtr batch) override { return statement_.Bind(*batch); }
  Result<void> bind_stream(BatchReaderPtr reader) override {
    // The schema is taken first because the next line moves the reader away; within one call the
    // order of evaluating arguments is not fixed, so the schema could be asked of an already
    // emptied pointer.
    arrow::SchemaPtr schema = reader->schema();
    return statement_.BindStream(std::move(schema), AsBatchSource(std::move(reader)));
  }
  Result<void> set_sql_query(const std::string& sql) override {
    return statement_.SetSqlQuery(sql);
  }
  Result<void> set_substrait_plan(const std::vector<uint8_t>& plan) override {
    return statement_.SetSubstraitPlan(plan);
  }
  Result<void> prepare() override { return statement_.Prepare(); }

  Result<BatchReaderPtr> execute() override {
    // Only the reader is kept from the output. It keeps the statement that produced it alive, so
    // the result can still be read after this adapter is gone.
    CORVANE_ASSIGN_OR_RETURN(auto output, statement_.ExecuteQuery());
    return WrapDriverReader(std::move(output.reader));
  }
  Result<std::optional<int64_t>> execute_update() override {
    CORVANE_ASSIGN_OR_RETURN(const int64_t rows, statement_.ExecuteUpdate());
    // ADBC reports an unknown row count as -1, which becomes an empty optional; a count of 0 stays
    // 0 and so remains distinct from unknown.
    if (rows == -1) return std::optional<int64_t>();
    return std::optional<int64_t>(rows);
  }
  Result<arrow::SchemaPtr> execute_schema() override {
    CORVANE_ASSIGN_OR_RETURN(auto schema, statement_.ExecuteSchema());
    return adbc::ToArrowSchema(std::move(schema));
  }
  Result<PartitionedResult> execute_partitions() override {
    CORVANE_ASSIGN_OR_RETURN(auto output, statement_.ExecutePartitions());
    CORVANE_ASSIGN_OR_RETURN(auto schema, adbc::ToArrowSchema(std::move(output.schema)));
    return PartitionedResult{std::move(schema), std::move(output.partitions), output.rows_affected};
  }
  Result<arrow::SchemaPtr> get_parameter_schema() override {
    CORVANE_ASSIGN_OR_RETURN(auto schema, statement_.GetParameterSchema());
    return adbc::ToArrowSchema(std::move(schema));
  }
  CancelHandlePtr cancel_handle() override {
    return std::make_shared<ManagerCancel>(statement_.cancel_handle());
  }

 private:
  adbc::Statement statement_;
};

// Takes the manager's result whole, so a metadata call below can be passed in directly: an error
// is returned, a reader is wrapped.
Result<BatchReaderPtr> WrapReader(adbc::Result<adbc::BatchReader> reader) {
  CORVANE_ASSIGN_OR_RETURN(auto driver_reader, std::move(reader));
  return WrapDriverReader(std::move(driver_reader));
}

class ManagerConnection : public BackendConnection {
 public:
  explicit ManagerConnection(adbc::Connection connection) : connection_(std::move(connection)) {}

  Result<BackendStatementPtr> new_statement() override {
    CORVANE_ASSIGN_OR_RETURN(auto statement, connection_.NewStatement());
    return BackendStatementPtr(std::make_unique<ManagerStatement>(std::move(statement)));
  }
  CancelHandlePtr cancel_handle() override {
    return std::make_shared<ManagerCancel>(connection_.cancel_handle());
  }
  Result<void> set_option(const std::string& key, OptionValue value) override {
    return connection_.SetOption(key, value);
  }
  Result<std::string> get_option_string(const std::string& key) override {
    return connection_.GetOption(key);
  }
  Result<OptionBytes> get_option_bytes(const std::string& key) override {
    return connection_.GetOptionBytes(key);
  }
  Result<int64_t> get_option_int(const std::string& key) override {
    return connection_.GetOptionInt(key);
  }
  Result<double> get_option_double(const std::string& key) override {
    return connection_.GetOptionDouble(key);
  }
  Result<BatchReaderPtr> get_info(const std::optional<std::vector<uint32_t>>& codes) override {
    // No list and an empty list are kept apart: without codes the manager's call without arguments
    // is used, while an empty vector goes on as an empty span. The span only borrows the vector,
    // which outlives the call.
    if (!codes) return WrapReader(connection_.GetInfo());
    return WrapReader(connection_.GetInfo(std::span<const uint32_t>(*codes)));
  }
  Result<BatchReaderPtr> get_objects(int depth, const std::optional<std::string>& catalog,
                                     const std::optional<std::string>& db_schema,
                                     const std::optional<std::string>& table_name,
                                     const std::optional<std::vector<std::string>>& table_types,
                                     const std::optional<std::string>& column_name) override {
    return WrapReader(
        connection_.GetObjects(depth, catalog, db_schema, table_name, table_types, column_name));
  }
  Result<arrow::SchemaPtr> get_table_schema(const std::optional<std::string>& catalog,
                                            const std::optional<std::string>& db_schema,
                                            const std::string& table_name) override {
    CORVANE_ASSIGN_OR_RETURN(auto schema, connection_.GetTableSchema(catalog, db_schema, table_name));
    return adbc::ToArrowSchema(std::move(schema));
  }
  Result<BatchReaderPtr> get_table_types() override {
    return WrapReader(connection_.GetTableTypes());
  }
  Result<BatchReaderPtr> get_statistic_names() override {
    return WrapReader(connection_.GetStatisticNames());
  }
  Result<BatchReaderPtr> get_statistics(const std::optional<std::string>& catalog,
                                        const std::optional<std::string>& db_schema,
                                        const std::optional<std::string>& table_name,
                                        bool approximate) override {
    return WrapReader(connection_.GetStatistics(catalog, db_schema, table_name, approximate));
  }
  Result<void> commit() override { return connection_.Commit(); }
  Result<void> rollback() override { return connection_.Rollback(); }
  Result<BatchReaderPtr> read_partition(const std::vector<uint8_t>& partition) override {
    return WrapReader(connection_.ReadPartition(partition));
  }

 private:
  adbc::Connection connection_;
};

// Runs one init statement and reads its result to the end, discarding it.
Result<void> RunInitStatement(adbc::Connection& connection, const std::string& sql) {
  CORVANE_ASSIGN_OR_RETURN(auto statement, connection.NewStatement());
  CORVANE_RETURN_NOT_OK(statement.SetSqlQuery(sql));
  CORVANE_ASSIGN_OR_RETURN(auto output, statement.ExecuteQuery());
  // Batches are pulled until the null one that marks the end of the stream. A driver may do its
  // work, or fail, only while the result is read, so stopping after ExecuteQuery could leave the
  // statement half run or hide its error.
  while (true) {
    auto batch = output.reader.Next();
    if (!batch) return std::unexpected(ArrowFailure(batch.error()));
    if (*batch == nullptr) break;
  }
  return {};  // the stream goes before the statement (declared after it)
}

// A target's clients may open that target and no other, so their SQL must
// not open other files either. A driver that can confine a connection to its
// own database (this tree's SQLite driver) answers for the option; the
// confinement starts after the init statements, which may attach what the
// operator chose. Other drivers do not know the key and are left as they
// are (their own settings confine them, see the configuration reference).
Result<void> ConfineToItsDatabase(adbc::Connection& connection) {
  // Reading the option is only a probe: its value is not looked at, and a failed read is taken to
  // mean that the driver does not know the key, which counts as success. Once the read has worked,
  // a failure to set the option is returned and ends the open.
  if (!connection.GetOption(ADBC_SQLITE_OPTION_CONFINED)) return {};
  return connection.SetOption(ADBC_SQLITE_OPTION_CONFINED, adbc::OptionValue(std::string("true")));
}

// No value of a target's results may take more memory than the bound: a
// driver that takes one on its connections (this tree's SQLite driver)
// gets it after the init statements, as the confinement; it may only be
// lowered from then on, so no client option raises it.
Result<void> BoundItsValues(adbc::Connection& connection, uint64_t max_value_bytes) {
  // Zero means that no bound is configured; the driver's own limit is then left alone.
  if (max_value_bytes == 0) return {};
  auto current = connection.GetOptionInt(ADBC_SQLITE_OPTION_MAX_VALUE_BYTES);
  if (!current) return {};
  // A client's own lower bound stays.
  if (*current > 0 && static_cast<uint64_t>(*current) <= max_value_bytes) return {};
  // Reached when the current limit is above the bound, zero or negative. With a bound of 1000, a
  // current limit of 500 has already been kept, while 4000 or 0 is replaced by the text "1000".
  return connection.SetOption(ADBC_SQLITE_OPTION_MAX_VALUE_BYTES,
                              adbc::OptionValue(std::to_string(max_value_bytes)));
}

}  // namespace

DriverManagerBackend::DriverManagerBackend(uint64_t max_value_bytes)
    : databases_(std::make_shared<SharedDatabases>()), max_value_bytes_(max_value_bytes) {}

DriverManagerBackend::~DriverManagerBackend() = default;

size_t DriverManagerBackend::open_databases() const { return databases_->open_databases(); }

namespace {

// Shared by driver_kind() and open(), so both load a target's driver with the same settings.
adbc::LoadOptions LoadOptionsOf(const config::TargetConfig& target) {
  adbc::LoadOptions load;
  load.driver = target.driver;
  load.entrypoint = target.entrypoint;
  // ADBC 1.1.0 is the revision that brought cancellation, the typed option getters, statistics and
  // ExecuteSchema, all of which the adapters above rely on.
  load.version = ADBC_VERSION_1_1_0;
  load.load_flags = adbc::kLoadFlagsDefault;
  return load;
}

}  // namespace

Result<DriverKind> DriverManagerBackend::driver_kind(const config::TargetConfig& target) {
  CORVANE_ASSIGN_OR_RETURN(auto driver, adbc::Driver::Load(LoadOptionsOf(target)));
  return databases_->identify(driver);
}

Result<BackendConnectionPtr> DriverManagerBackend::open(const config::TargetConfig& target,
                                                        OptionList client_database_options,
                                                        OptionList client_connection_options) {
  CORVANE_ASSIGN_OR_RETURN(auto driver, adbc::Driver::Load(LoadOptionsOf(target)));

  // Both option lists are merged before connect() is called, so a refused or unconvertible option
  // ends the open without a connection being made. The database options come first, so theirs is
  // the error reported when both lists have one.
  const auto database_policy = config::ClientOptionPolicy::New(target.allow_client_database_options,
                                                               target.allowed_client_database_options,
                                                               target.database_options);
  CORVANE_ASSIGN_OR_RETURN(auto database_options,
                           merge_options("database", std::move(client_database_options),
                                         target.database_options, database_policy));
  const auto connection_policy = config::ClientOptionPolicy::New(
      target.allow_client_connection_options, target.allowed_client_connection_options,
      target.connection_options);
  CORVANE_ASSIGN_OR_RETURN(auto connection_options,
                           merge_options("connection", std::move(client_connection_options),
                                         target.connection_options, connection_policy));

  CORVANE_ASSIGN_OR_RETURN(auto connected,
                           databases_->connect(driver, database_options, connection_options));
  adbc::Connection& connection = connected.connection;
  // These run in their configured order on each open, not once per database, so they must bear
  // being repeated; the first failure ends the open.
  for (const std::string& sql : target.init_statements) {
    CORVANE_RETURN_NOT_OK(RunInitStatement(connection, sql));
  }
  CORVANE_RETURN_NOT_OK(ConfineToItsDatabase(connection));
  CORVANE_RETURN_NOT_OK(BoundItsValues(connection, max_value_bytes_));
  return BackendConnectionPtr(std::make_unique<ManagerConnection>(std::move(connection)));
}

}  // namespace corvane_server::backend
