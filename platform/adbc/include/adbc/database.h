// An ADBC database: the shared state from which connections are made.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "adbc/driver.h"
#include "adbc/error.h"
#include "adbc/option_value.h"

namespace adbc {

namespace internal {
struct DatabaseState;
}  // namespace internal

// Owns an AdbcDatabase and a reference to its driver. Movable, not copyable;
// a moved-from Database answers ADBC_STATUS_INVALID_STATE. The database is
// released (AdbcDatabaseRelease) when the Database and every Connection made
// from it are gone.
class Database {
 public:
  // AdbcDatabaseNew, then each option with the setter of its type, in order,
  // then AdbcDatabaseInit. On failure everything made so far is released.
  static Result<Database> Open(std::shared_ptr<Driver> driver, std::span<const Option> options);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  std::expected<void, Error> SetOption(const std::string& key, const OptionValue& value);
  Result<std::string> GetOption(const std::string& key);
  Result<std::vector<uint8_t>> GetOptionBytes(const std::string& key);
  Result<int64_t> GetOptionInt(const std::string& key);
  Result<double> GetOptionDouble(const std::string& key);

  const std::shared_ptr<Driver>& driver() const;

 private:
  friend class Connection;
  explicit Database(std::shared_ptr<internal::DatabaseState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::DatabaseState> state_;
};

}  // namespace adbc
