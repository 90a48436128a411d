// The driver databases that a backend's connections open on.
//
// A connection opens on the driver database of its driver library and
// merged database option set, shared by every connection made with the same
// two and released with the last of them. A driver's database is where such
// drivers keep what a file needs once per process: DuckDB, whose file lock
// is the process's, runs one instance per database, and two instances of one
// file in one process lose each other's committed rows. So one file opens
// once, and a DuckDB file that a second option set names is refused while
// the first is open (every option set differs in what the instance does).
//
// What a driver is comes from the driver itself, asked once per library on
// the connection of its first open (the vendor name of its driver
// information). An in-memory DuckDB database is private to the connection
// that opened it, as it is to its session. DuckDB's connections are released
// as Connection::ReleaseWhileUnwinding describes, so that a connection whose
// own cleanup throws ends without ending the process.
//
// Thread safety: connect() may run on any number of threads at once. Opens
// of one option set wait for its database while another thread opens it or
// lets it go; the first opens of a library wait for its first to learn what
// the driver is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adbc/manager.h"
#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/backend/driver_manager_backend.h"

namespace corvane_server::backend {

// The vendor name a connection's driver reports (ADBC_INFO_VENDOR_NAME), or
// an empty text when it reports none.
Result<std::string> VendorName(adbc::Connection& connection);

// DuckDB by its vendor name, compared without case.
DriverKind KindOfVendor(std::string_view vendor);

class SharedDatabases {
 public:
  struct Connected {
    adbc::Connection connection;
    DriverKind kind = DriverKind::kOther;
  };

  SharedDatabases();

  // A connection with `connection_options` on the database of `driver` and
  // `database_options`, opening that database when none is open. Driver
  // errors unchanged; a DuckDB file already open under another option set
  // with ADBC_STATUS_INVALID_STATE.
  Result<Connected> connect(const std::shared_ptr<adbc::Driver>& driver,
                            const OptionList& database_options, const OptionList& connection_options);

  // What `driver` is, asking it on a database of no options (in memory,
  // for DuckDB) and a connection of it when no open has learnt it yet.
  Result<DriverKind> identify(const std::shared_ptr<adbc::Driver>& driver);

  // Databases open now, for tests.
  size_t open_databases() const;

 private:
  struct State;
  struct Claim;
  std::shared_ptr<State> state_;
};

}  // namespace corvane_server::backend
