// Loading ADBC drivers.
//
// A driver is a shared library with an init function (AdbcDriverInitFunc).
// `Driver::Load` resolves a driver text to a library, opens it with
// dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) (a loaded library is never
// unloaded: drivers keep threads and atexit handlers that would outlive an
// unmapped library), finds the entry point, negotiates the ADBC version and
// returns the driver's function table with every missing function filled in.
//
// Resolving the driver text:
//   1. A text with a file extension is a path: ".toml" is a driver manifest,
//      any other extension a library ("libfoo.so", "/opt/x/libfoo.so.1").
//   2. An absolute path without extension is the manifest `<path>.toml` when
//      that file exists, else the library at the path.
//   3. Anything else is the name of an installed driver: the manifest
//      `<name>.toml` is looked for in each directory of ADBC_DRIVER_PATH
//      (colon separated), then in the user's folder ($XDG_CONFIG_HOME or
//      ~/.config, then /adbc/drivers), then in the system's folder
//      (/etc/adbc/drivers), as the load flags allow; without a manifest the
//      library "lib<name>.so" is opened through the system loader's search.
// A relative path with a directory part ("drivers/libx.so"), and any relative
// manifest path ("x.toml"), is refused unless kLoadFlagAllowRelativePaths is
// set (it is in kLoadFlagsDefault); such paths are taken relative to the
// working directory.
//
// Driver manifests are TOML:
//     name = "Example"                 # optional, for messages
//     version = "1.2.0"                # optional
//     [Driver]
//     entrypoint = "AdbcDriverExampleInit"   # optional
//     shared = "libadbc_driver_example.so"   # or a table of platform keys:
//     # [Driver.shared]
//     # linux_amd64 = "/opt/example/lib/libadbc_driver_example.so"
//     # linux_arm64 = "..."
// A relative `shared` path with a directory part ("./lib/x.so") is taken
// relative to the manifest's folder; a bare file name goes to the system
// loader's search.
//
// The entry point is, in this order: the manifest's `Driver.entrypoint`, the
// caller's `entrypoint`, the name derived from the library's file name
// ("libadbc_driver_flight_sql.so" gives "AdbcDriverFlightSqlInit"), and
// finally "AdbcDriverInit". The last two are tried only when neither of the
// first two is given.
//
// Version negotiation: the init function is called for ADBC_VERSION_1_1_0;
// a driver answering ADBC_STATUS_NOT_IMPLEMENTED is called again for
// ADBC_VERSION_1_0_0 (and the 1.1 half of its table is ignored). Every null
// function of the table (for a 1.0 driver: every 1.1 function) is replaced by
// a stub answering ADBC_STATUS_NOT_IMPLEMENTED with a message naming the
// function, so callers never see a null slot.
//
// A name that resolves to nothing fails with the system loader's text and
// the folders searched for its manifest; a missing entry point's message
// says which setting named it (the manifest's `Driver.entrypoint`, the
// caller's entrypoint, or the derived defaults).
//
// Each step of the search is recorded in a load trace. A failed load returns
// the trace, one step per line, as the error detail
// "adbc.drivermanager.driver_load_trace".
//
// The manager never reads database, connection or statement options: which
// library is loaded depends only on LoadOptions.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adbc/adbc.h"
#include "adbc/error.h"

namespace adbc {

// Load flags: where a driver name is searched for.
inline constexpr int kLoadFlagSearchEnv = 2;     // directories of ADBC_DRIVER_PATH
inline constexpr int kLoadFlagSearchUser = 4;    // the user's driver folder
inline constexpr int kLoadFlagSearchSystem = 8;  // the system's driver folder
inline constexpr int kLoadFlagAllowRelativePaths = 16;
inline constexpr int kLoadFlagsDefault = 30;

// Detail key under which a failed load reports its search trace.
inline constexpr char kDriverLoadTraceKey[] = "adbc.drivermanager.driver_load_trace";

struct LoadOptions {
  // A library path, a manifest path or an installed driver's name.
  std::string driver;
  // Entry point to use when no manifest names one.
  std::optional<std::string> entrypoint = std::nullopt;
  // Highest version to ask for: ADBC_VERSION_1_1_0 or ADBC_VERSION_1_0_0.
  int version = ADBC_VERSION_1_1_0;
  int load_flags = kLoadFlagsDefault;
  // Replace the user's and the system's driver folders (tests, packaging).
  std::optional<std::filesystem::path> user_driver_dir = std::nullopt;
  std::optional<std::filesystem::path> system_driver_dir = std::nullopt;
};

// A loaded driver: its function table, shared by the databases, connections
// and statements made from it. The table has a fixed address for the
// driver's lifetime (drivers may keep pointers to it). Destroying the last
// reference calls the driver's `release`, when it has one; the library stays
// mapped.
class Driver {
 public:
  static Result<std::shared_ptr<Driver>> Load(const LoadOptions& options);

  // A driver whose init function is already in this process (statically
  // linked drivers, tests). `name` is used in messages only.
  static Result<std::shared_ptr<Driver>> FromInitFunc(AdbcDriverInitFunc init, std::string name,
                                                      int version = ADBC_VERSION_1_1_0);

  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The function table; no function pointer in it is null except `release`.
  const AdbcDriver* table() const { return &table_; }
  AdbcDriver* mutable_table() { return &table_; }
  // ADBC_VERSION_1_1_0 or ADBC_VERSION_1_0_0: what the driver accepted.
  int version() const { return version_; }
  // The library that was opened (empty for FromInitFunc) and its entry point.
  const std::string& library() const { return library_; }
  const std::string& entrypoint() const { return entrypoint_; }
  // The search steps that led to this driver.
  const std::vector<std::string>& load_trace() const { return trace_; }

 private:
  Driver() = default;
  friend class DriverLoader;

  AdbcDriver table_{};
  int version_ = 0;
  std::string library_;
  std::string entrypoint_;
  std::vector<std::string> trace_;
};

// The entry point derived from a library file name by the default rule:
// "lib" and everything from the first '.' removed, then an "adbc_driver_"
// prefix removed, then "AdbcDriver" + the parts split at '_' or '-' with
// their first letter upper-cased + "Init". "libadbc_driver_sqlite.so" gives
// "AdbcDriverSqliteInit", "libduckdb.so" gives "AdbcDriverDuckdbInit".
std::string DefaultEntrypoint(const std::filesystem::path& library);

// Fills every null function of `driver` except `release` with a stub that
// answers ADBC_STATUS_NOT_IMPLEMENTED. For a 1.0 driver the 1.1 half is
// cleared first, whatever the driver left there.
void FillMissingFunctions(AdbcDriver* driver, int version);

}  // namespace adbc
