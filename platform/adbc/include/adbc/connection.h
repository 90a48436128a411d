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

 private:
  friend class Statement;
  explicit Connection(std::shared_ptr<internal::ConnectionState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::ConnectionState> state_;
};

}  // namespace adbc
