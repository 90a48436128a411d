// The shared states behind Database, Connection, Statement and their cancel
// handles. Ownership runs child to parent (statement -> connection ->
// database -> driver), so the releases happen child first whatever order the
// C++ objects are dropped in.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adbc/adbc.h"
#include "adbc/c_owned.h"
#include "adbc/driver.h"

namespace adbc::internal {

struct CancelTarget {
  std::mutex mutex;
  bool alive = true;  // guarded by mutex; false once the object is being released
  const AdbcDriver* driver = nullptr;
  AdbcConnection* connection = nullptr;
  AdbcStatement* statement = nullptr;
};

struct DatabaseState {
  // Let go of after the database's release (see Database::HoldUntilReleased).
  std::shared_ptr<void> held_until_released;
  std::shared_ptr<Driver> driver;
  AdbcDatabase database{};
  bool created = false;

  const AdbcDriver* table() const { return driver->table(); }
  ~DatabaseState();
};

struct ConnectionState {
  std::shared_ptr<DatabaseState> database;
  AdbcConnection connection{};
  bool created = false;
  std::shared_ptr<CancelTarget> cancel = std::make_shared<CancelTarget>();
  // See Connection::ReleaseWhileUnwinding.
  bool release_while_unwinding = false;
  std::string settling_sql;

  const AdbcDriver* table() const { return database->table(); }
  ~ConnectionState();
};

struct StatementState {
  std::shared_ptr<ConnectionState> connection;
  AdbcStatement statement{};
  bool created = false;
  std::shared_ptr<CancelTarget> cancel = std::make_shared<CancelTarget>();
  // Bound structs a driver accepted without moving them out: they stay valid
  // until the statement is released, then are released if still owned.
  std::vector<std::unique_ptr<OwnedArray>> bound_arrays;
  std::vector<std::unique_ptr<OwnedSchema>> bound_schemas;
  std::vector<std::unique_ptr<OwnedArrayStream>> bound_streams;

  const AdbcDriver* table() const { return connection->table(); }
  ~StatementState();
};

// Marks the cancel target dead, waiting for a cancel in progress.
void Retire(CancelTarget& target);

}  // namespace adbc::internal
