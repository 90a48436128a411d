// An ADBC database: the shared state from which connections are made.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "adbc/driver.h"
#include "adbc/error.h"
#include "adbc/option_value.h"

namespace adbc {

namespace internal {
struct DatabaseState;
}  // namespace internal

class WeakDatabase;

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

  // Keeps `held` until the driver's database itself is released, which is
  // after every Connection made from it is gone: a claim that must outlast
  // the database, not just this handle.
  void HoldUntilReleased(std::shared_ptr<void> held);
  // A reference that does not keep the database open.
  WeakDatabase Watch() const;

 private:
  friend class Connection;
  friend class WeakDatabase;
  explicit Database(std::shared_ptr<internal::DatabaseState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::DatabaseState> state_;
};

// Names a database without keeping it open: Lock() gives a Database while
// the database or a connection of it is still held, and nothing once the
// last has let go (its release may still be running then).
class WeakDatabase {
 public:
  WeakDatabase() = default;
  std::optional<Database> Lock() const;
  // Whether Lock() would give nothing; takes no reference.
  bool expired() const { return state_.expired(); }

 private:
  friend class Database;
  explicit WeakDatabase(const std::shared_ptr<internal::DatabaseState>& state) : state_(state) {}
  std::weak_ptr<internal::DatabaseState> state_;
};

}  // namespace adbc
