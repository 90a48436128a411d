// An ADBC connection and its catalog, transaction and partition calls.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adbc/batch_reader.h"
#include "adbc/c_owned.h"
#include "adbc/cancel_handle.h"
#include "adbc/database.h"
#include "adbc/error.h"
#include "adbc/option_value.h"

namespace adbc {

class Statement;

namespace internal {
struct ConnectionState;
}  // namespace internal

// Owns an AdbcConnection and keeps its database (and so its driver) alive.
// Movable, not copyable; a moved-from Connection answers
// ADBC_STATUS_INVALID_STATE. The connection is released when the Connection,
// its Statements and its readers are all gone: a statement is always
// released before its connection, a connection before its database.
// Used by one thread at a time; only cancel handles may be called
// concurrently.
class Connection {
 public:
  // AdbcConnectionNew, each option with the setter of its type, then
  // AdbcConnectionInit on `database`.
  static Result<Connection> Open(const Database& database, std::span<const Option> options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  Result<Statement> NewStatement();
  CancelHandle cancel_handle() const;

  std::expected<void, Error> SetOption(const std::string& key, const OptionValue& value);
  Result<std::string> GetOption(const std::string& key);
  Result<std::vector<uint8_t>> GetOptionBytes(const std::string& key);
  Result<int64_t> GetOptionInt(const std::string& key);
  Result<double> GetOptionDouble(const std::string& key);

  // No codes: all info codes.
  Result<BatchReader> GetInfo(std::optional<std::span<const uint32_t>> codes = std::nullopt);
  Result<BatchReader> GetObjects(int depth, const std::optional<std::string>& catalog,
                                 const std::optional<std::string>& db_schema,
                                 const std::optional<std::string>& table_name,
                                 const std::optional<std::vector<std::string>>& table_types,
                                 const std::optional<std::string>& column_name);
  Result<OwnedSchema> GetTableSchema(const std::optional<std::string>& catalog,
                                     const std::optional<std::string>& db_schema,
                                     const std::string& table_name);
  Result<BatchReader> GetTableTypes();
  Result<BatchReader> GetStatisticNames();
  Result<BatchReader> GetStatistics(const std::optional<std::string>& catalog,
                                    const std::optional<std::string>& db_schema,
                                    const std::optional<std::string>& table_name, bool approximate);
  std::expected<void, Error> Commit();
  std::expected<void, Error> Rollback();
  Result<BatchReader> ReadPartition(std::span<const uint8_t> partition);

  const std::shared_ptr<Driver>& driver() const;

  // Releases the driver's connection, when its time comes, from a destructor
  // that runs while an exception unwinds the stack (one of this layer's own,
  // caught at once), after running `settling_sql` on it (its result read to
  // the end, a failure let go of). A driver whose connection cleanup can
  // throw in a noexcept destructor, and skips that cleanup when it finds an
  // exception in flight, then ends the connection without ending the
  // process; DuckDB is one (a log storage the database may not write, for
  // example). The statement lets the driver finish what its last query left
  // running, which that skipped cleanup would have; DuckDB's member
  // destructors still roll back an open transaction.
  void ReleaseWhileUnwinding(std::string settling_sql);

 private:
  friend class Statement;
  explicit Connection(std::shared_ptr<internal::ConnectionState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::ConnectionState> state_;
};

}  // namespace adbc
