/*
 * Turns a driver name, path or manifest into a shared Driver that holds a table of C function
 * pointers. A load first decides what the given text means, then opens a library, looks up an
 * entry point and runs it, trying the newer ADBC version before the older one. The steps append to
 * one trace, which ends up on the Driver when the load succeeds and in the error's details when it
 * fails. Function slots the driver leaves empty get stubs, so the handle code can call through the
 * table without testing for null.
 */
#include "adbc/driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>

#include "manifest.h"

namespace adbc {

namespace {

// --- Stubs for missing functions ---------------------------------------------

void ReleaseStubError(AdbcError* error) {
  // Matches the new char[] in SetStubError. Clearing release marks the struct as empty, so an
  // owner such as CallError does not release it a second time.
  delete[] error->message;
  error->message = nullptr;
  error->release = nullptr;
}

// Fills the caller's error the way a driver would. Earlier content is released first, because
// overwriting message would leak it; vendor_code and private_data stay as the caller set them. For
// the slot DatabaseGetOption the text is "AdbcDatabaseGetOption is not implemented by the driver".
void SetStubError(AdbcError* error, std::string_view function) {
  if (error == nullptr) return;
  if (error->release != nullptr) error->release(error);
  std::string text = "Adbc" + std::string(function) + " is not implemented by the driver";
  // The extra byte holds the NUL, since message is read as a C string.
  char* message = new char[text.size() + 1];
  std::memcpy(message, text.c_str(), text.size() + 1);
  error->message = message;
  std::memset(error->sqlstate, 0, sizeof(error->sqlstate));
  error->release = &ReleaseStubError;
}

// Holds a string literal by value so that it can serve as a template argument, which a pointer to
// a literal cannot. N is deduced and counts the NUL: "StatementNew" gives 13.
template <size_t N>
struct FunctionName {
  char text[N];
  constexpr FunctionName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Only declared, so a slot whose type does not return AdbcStatusCode fails to compile here instead
// of getting a stub that does not fit.
template <FunctionName name, typename Fn>
struct Stub;

// Each pair of slot name and signature yields its own static function, whose address fits the slot
// without a cast.
template <FunctionName name, typename... Args>
struct Stub<name, AdbcStatusCode (*)(Args...)> {
  static AdbcStatusCode Call(Args... args) {
    // std::tie makes a tuple of references to the arguments and the last index picks the trailing
    // one. That has to be the AdbcError* or this line does not compile.
    AdbcError* error = std::get<sizeof...(Args) - 1>(std::tie(args...));
    SetStubError(error, name.text);
    return ADBC_STATUS_NOT_IMPLEMENTED;
  }
};

// These three slots do not return a status code, so Stub cannot serve them. A detail count of zero
// keeps Error::FromDriver from asking for details.
int StubErrorGetDetailCount(const AdbcError*) { return 0; }
AdbcErrorDetail StubErrorGetDetail(const AdbcError*, int) { return {nullptr, nullptr, 0}; }
const AdbcError* StubErrorFromArrayStream(ArrowArrayStream*, AdbcStatusCode*) { return nullptr; }

// --- Paths and environment ---------------------------------------------------

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Lists the folders in search order: environment, user, system. The order matters because Resolve
// takes the first manifest it finds. Folders are not checked for existence and duplicates stay in
// the list.
std::vector<std::filesystem::path> ManifestDirectories(const LoadOptions& options) {
  std::vector<std::filesystem::path> dirs;
  if (options.load_flags & kLoadFlagSearchEnv) {
    if (auto list = Env("ADBC_DRIVER_PATH")) {
      std::string_view rest = *list;
      // Splits at colons and skips empty parts: "/a::/b" gives /a and /b. When no colon is left,
      // substr takes the whole rest and the loop ends.
      while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        if (!part.empty()) dirs.emplace_back(std::string(part));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  if (options.load_flags & kLoadFlagSearchUser) {
    // At most one user folder is added: an explicit one beats XDG_CONFIG_HOME, which beats HOME.
    // With none of them set this level adds nothing.
    if (options.user_driver_dir) {
      dirs.push_back(*options.user_driver_dir);
    } else if (auto config = Env("XDG_CONFIG_HOME")) {
      dirs.push_back(std::filesystem::path(*config) / "adbc" / "drivers");
    } else if (auto home = Env("HOME")) {
      dirs.push_back(std::filesystem::path(*home) / ".config" / "adbc" / "drivers");
    }
  }
  if (options.load_flags & kLoadFlagSearchSystem)
    dirs.push_back(options.system_driver_dir.value_or("/etc/adbc/drivers"));
  return dirs;
}

bool IsRegularFile(const std::filesystem::path& path) {
  // The error_code overload makes a failed lookup, such as one in an unreadable folder, count as
  // false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

constexpr size_t kMaxManifestBytes = 1 << 20;

}  // namespace

// --- Loader ------------------------------------------------------------------

class DriverLoader {
 public:
  // The options are kept by reference and must outlive the loader; Driver::Load uses both within
  // one expression.
  explicit DriverLoader(const LoadOptions& options) : options_(options) {}

  // Wraps Resolve so that the trace is delivered on either outcome. It moves trace_ out on
  // success, so one loader serves one load.
  Result<std::shared_ptr<Driver>> Run() {
    auto driver = Resolve();
    if (!driver) {
      Error error = std::move(driver).error();
      if (!trace_.empty()) {
        std::string joined;
        for (const auto& line : trace_) {
          if (!joined.empty()) joined += '\n';
          joined += line;
        }
        // Details carry bytes, so the lines are joined with newlines into a single entry, which
        // Error::FindDetail can look up by its key.
        error.mutable_details().push_back(
            {kDriverLoadTraceKey, std::vector<uint8_t>(joined.begin(), joined.end())});
      }
      return std::unexpected(std::move(error));
    }
    (*driver)->trace_ = std::move(trace_);
    return driver;
  }

  static Result<std::shared_ptr<Driver>> Initialise(AdbcDriverInitFunc init, int version,
                                                    std::string library, std::string entrypoint,
                                                    std::vector<std::string>* trace);

 private:
  // Decides what the text names. A .toml file is read as a manifest, and any other extension is
  // opened directly as a library. A path without an extension tries the manifest beside it and
  // then itself as a library. A bare name such as "foo" is looked for as foo.toml in each folder
  // and finally opened as libfoo.so.
  Result<std::shared_ptr<Driver>> Resolve() {
    const std::string& text = options_.driver;
    if (text.empty()) return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver name is empty");
    // dlopen takes a C string and would stop at the NUL, loading something other than what was
    // named.
    if (text.find('\0') != std::string::npos)
      return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver name contains a NUL byte");
    std::filesystem::path path(text);
    // "drivers/foo" is relative with a folder; "foo" is relative without one and goes on to the
    // folder search; "/opt/foo" is absolute.
    bool relative_with_dir = path.is_relative() && text.find('/') != std::string::npos;
    if (relative_with_dir && !(options_.load_flags & kLoadFlagAllowRelativePaths)) {
      trace_.push_back("refused relative path " + text);
      return Fail(ADBC_STATUS_INVALID_ARGUMENT,
                  "driver path " + text + " is relative and relative paths are not allowed");
    }
    if (path.has_extension()) {
      if (path.extension() == ".toml") {
        // "foo.toml" has no slash and so passes the check above, yet it too would be read from the
        // current directory.
        if (path.is_relative() && !(options_.load_flags & kLoadFlagAllowRelativePaths)) {
          trace_.push_back("refused relative manifest path " + text);
          return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver manifest path " + text +
                                                        " is relative and relative paths are "
                                                        "not allowed");
        }
        return LoadManifest(path);
      }
      return LoadLibrary(text, std::nullopt);
    }
    if (path.is_absolute() || relative_with_dir) {
      std::filesystem::path manifest = path;
      // Path += appends text without a separator, so /opt/foo becomes /opt/foo.toml.
      manifest += ".toml";
      if (IsRegularFile(manifest)) return LoadManifest(manifest);
      trace_.push_back("no manifest " + manifest.string());
      return LoadLibrary(text, std::nullopt);
    }
    const std::vector<std::filesystem::path> dirs = ManifestDirectories(options_);
    for (const auto& dir : dirs) {
      std::filesystem::path manifest = dir / (text + ".toml");
      // The first manifest found decides. If it is invalid or its library does not load, that
      // error is returned and later folders are not tried.
      if (IsRegularFile(manifest)) return LoadManifest(manifest);
      trace_.push_back("no manifest " + manifest.string());
    }
    // This name has no slash, so dlopen goes through its own library search path.
    auto loaded = LoadLibrary("lib" + text + ".so", std::nullopt);
    // A library that opened but failed later keeps its own error; only a failed dlopen gets the
    // text about manifests.
    if (loaded || !library_missing_) return loaded;
    // The loader's text names only the library; whoever has to fix the
    // setup also needs to know where a manifest would have been found.
    std::string searched;
    for (const auto& dir : dirs) searched += (searched.empty() ? "" : ", ") + dir.string();
    return Fail(ADBC_STATUS_INTERNAL,
                loaded.error().message() + "; no manifest " + text + ".toml in " +
                    (dirs.empty() ? std::string("any folder (manifest search is off)")
                                  : "the folders searched: " + searched));
  }

  Result<std::shared_ptr<Driver>> LoadManifest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      trace_.push_back("cannot open manifest " + path.string());
      return Fail(ADBC_STATUS_NOT_FOUND, "driver manifest " + path.string() + " cannot be read");
    }
    std::string text;
    // One byte more than the limit is asked for, which tells a file of exactly 1048576 bytes,
    // still accepted, from a longer one without reading all of it.
    text.resize(kMaxManifestBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer is the normal case: gcount says how much arrived and the rest
    // is cut off.
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxManifestBytes) {
      trace_.push_back("manifest too large " + path.string());
      return Fail(ADBC_STATUS_INVALID_ARGUMENT,
                  "driver manifest " + path.string() + " is larger than 1 MiB");
    }
    auto manifest = internal::ParseDriverManifest(text, path);
    if (!manifest) {
      trace_.push_back("invalid manifest " + path.string());
      return std::unexpected(std::move(manifest).error());
    }
    trace_.push_back("read manifest " + path.string() + " naming " + manifest->library.string());
    // The manifest may name no entry point; LoadLibrary then uses the option or the derived names.
    return LoadLibrary(manifest->library.string(), manifest->entrypoint, path);
  }

  // `manifest` is the manifest that named the library, for messages.
  Result<std::shared_ptr<Driver>> LoadLibrary(const std::string& library,
                                              const std::optional<std::string>& manifest_entry,
                                              const std::filesystem::path& manifest = {}) {
    // Clears any older message, so the dlerror call below can only describe this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than in a later call, and RTLD_LOCAL
    // keeps the library's symbols from being used by libraries loaded afterwards.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* why = dlerror();
      std::string message = why != nullptr ? why : ("cannot load " + library);
      trace_.push_back("dlopen " + library + " failed: " + message);
      library_missing_ = true;
      return Fail(ADBC_STATUS_INTERNAL, message);
    }
    trace_.push_back("opened " + library);
    // The handle is never closed: RTLD_NODELETE keeps the library mapped anyway
    // and the init function's table points into it.
    std::vector<std::string> candidates;
    bool explicit_entry = false;
    // An explicit name is the only candidate, the manifest's before the option's. The defaults are
    // not tried after it, so a misspelled name shows up as an error.
    if (manifest_entry) {
      candidates.push_back(*manifest_entry);
      explicit_entry = true;
    } else if (options_.entrypoint && !options_.entrypoint->empty()) {
      candidates.push_back(*options_.entrypoint);
      explicit_entry = true;
    } else {
      candidates.push_back(DefaultEntrypoint(library));
      candidates.push_back("AdbcDriverInit");
    }
    for (const auto& name : candidates) {
      dlerror();
      void* symbol = dlsym(handle, name.c_str());
      if (symbol == nullptr) {
        trace_.push_back("no entry point " + name + " in " + library);
        continue;
      }
      trace_.push_back("entry point " + name);
      // The first symbol found is final: if its init fails, the remaining candidate is not tried.
      return Initialise(reinterpret_cast<AdbcDriverInitFunc>(symbol), options_.version, library,
                        name, &trace_);
    }
    std::string tried;
    for (const auto& name : candidates) tried += (tried.empty() ? "" : " or ") + name;
    // Say which setting chose the name, so the user knows what to change.
    std::string source;
    if (manifest_entry) {
      source = " (named by Driver.entrypoint of the manifest " + manifest.string() + ")";
    } else if (explicit_entry) {
      source = " (named by the target's entrypoint key)";
    } else {
      source = " (derived defaults; set the target's entrypoint key to the driver's initialisation function)";
    }
    return Fail(ADBC_STATUS_INTERNAL,
                "driver library " + library + " has no entry point " + tried + source);
  }

  const LoadOptions& options_;
  std::vector<std::string> trace_;
  // The last dlopen failed: the library itself was not there or not loadable.
  bool library_missing_ = false;
};

Result<std::shared_ptr<Driver>> DriverLoader::Initialise(AdbcDriverInitFunc init, int version,
                                                         std::string library, std::string entrypoint,
                                                         std::vector<std::string>* trace) {
  if (version != ADBC_VERSION_1_1_0 && version != ADBC_VERSION_1_0_0)
    return Fail(ADBC_STATUS_NOT_IMPLEMENTED,
                "ADBC version " + std::to_string(version) + " is not supported");
  std::shared_ptr<Driver> driver(new Driver());
  // Asking for 1.1.0 gives two attempts, 1.1.0 and then 1.0.0; asking for 1.0.0 gives one.
  std::vector<int> versions;
  if (version == ADBC_VERSION_1_1_0) versions.push_back(ADBC_VERSION_1_1_0);
  versions.push_back(ADBC_VERSION_1_0_0);
  for (int attempt : versions) {
    // Every attempt starts from zeros. A slot left over from a refused attempt would look as if
    // the driver had set it, and FillMissingFunctions only replaces null slots.
    std::memset(&driver->table_, 0, sizeof(driver->table_));
    CallError error;
    AdbcStatusCode status = init(attempt, &driver->table_, error.get());
    if (status == ADBC_STATUS_OK) {
      if (trace != nullptr) trace->push_back("initialised for version " + std::to_string(attempt));
      driver->version_ = attempt;
      driver->library_ = std::move(library);
      driver->entrypoint_ = std::move(entrypoint);
      // The version that succeeded counts here, not the one asked for, because it tells how much
      // of the table the driver knows.
      FillMissingFunctions(&driver->table_, attempt);
      return driver;
    }
    // No table is passed because the driver is not initialised; its private details are therefore
    // left out.
    Error failure = error.Take(status, nullptr);
    if (trace != nullptr)
      trace->push_back("init for version " + std::to_string(attempt) + " failed: " + failure.message());
    // Only NOT_IMPLEMENTED for 1.1.0 leads to another attempt. Clearing the table before giving up
    // also empties its release slot, so ~Driver does not call into a driver that failed to
    // initialise.
    if (status != ADBC_STATUS_NOT_IMPLEMENTED || attempt == ADBC_VERSION_1_0_0) {
      // Nothing of a failed init is kept: the table may be half written.
      std::memset(&driver->table_, 0, sizeof(driver->table_));
      return std::unexpected(std::move(failure));
    }
  }
  return Fail(ADBC_STATUS_INTERNAL, "driver initialisation failed");
}

Result<std::shared_ptr<Driver>> Driver::Load(const LoadOptions& options) {
  return DriverLoader(options).Run();
}

Result<std::shared_ptr<Driver>> Driver::FromInitFunc(AdbcDriverInitFunc init, std::string name,
                                                     int version) {
  if (init == nullptr) return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver init function is null");
  // No library was opened and nothing was looked up, hence the empty library name and the null
  // trace.
  return DriverLoader::Initialise(init, version, "", std::move(name), nullptr);
}

// FillMissingFunctions leaves the release slot alone, so it can be null here. An error has nobody
// to go to; CallError frees whatever the driver put in it.
Driver::~Driver() {
  if (table_.release != nullptr) {
    CallError error;
    table_.release(&table_, error.get());
  }
}

// Derives the entry point from the file name. "libadbc_driver_flight_sql.so.1" loses "lib",
// everything from the first dot and then the "adbc_driver_" prefix; the remaining "flight_sql"
// gives AdbcDriverFlightSqlInit.
std::string DefaultEntrypoint(const std::filesystem::path& library) {
  std::string name = library.filename().string();
  if (name.starts_with("lib")) name.erase(0, 3);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.erase(dot);
  if (name.starts_with("adbc_driver_")) name.erase(0, std::strlen("adbc_driver_"));
  std::string entry = "AdbcDriver";
  bool upper = true;
  for (char c : name) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, so the character is widened through unsigned char.
    entry += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return entry + "Init";
}

// Replaces null function slots with stubs and keeps those the driver set. It has to run after a
// successful init, which writes the table.
void FillMissingFunctions(AdbcDriver* d, int version) {
  // A 1.0.0 driver knows only the first part of the struct. Whatever lies behind it is cleared, so
  // that the fills below put stubs there.
  if (version == ADBC_VERSION_1_0_0) {
    auto* start = reinterpret_cast<char*>(d) + ADBC_DRIVER_1_0_0_SIZE;
    std::memset(start, 0, ADBC_DRIVER_1_1_0_SIZE - ADBC_DRIVER_1_0_0_SIZE);
  }
// The slot name serves both as the member and as the text in the stub's message, so the two cannot
// drift apart.
#define CORVANE_ADBC_FILL(slot) \
  if (d->slot == nullptr) d->slot = &Stub<#slot, decltype(d->slot)>::Call
  CORVANE_ADBC_FILL(DatabaseInit);
  CORVANE_ADBC_FILL(DatabaseNew);
  CORVANE_ADBC_FILL(DatabaseSetOption);
  CORVANE_ADBC_FILL(DatabaseRelease);
  CORVANE_ADBC_FILL(ConnectionCommit);
  CORVANE_ADBC_FILL(ConnectionGetInfo);
  CORVANE_ADBC_FILL(ConnectionGetObjects);
  CORVANE_ADBC_FILL(ConnectionGetTableSchema);
  CORVANE_ADBC_FILL(ConnectionGetTableTypes);
  CORVANE_ADBC_FILL(ConnectionInit);
  CORVANE_ADBC_FILL(ConnectionNew);
  CORVANE_ADBC_FILL(ConnectionSetOption);
  CORVANE_ADBC_FILL(ConnectionReadPartition);
  CORVANE_ADBC_FILL(ConnectionRelease);
  CORVANE_ADBC_FILL(ConnectionRollback);
  CORVANE_ADBC_FILL(StatementBind);
  CORVANE_ADBC_FILL(StatementBindStream);
  CORVANE_ADBC_FILL(StatementExecuteQuery);
  CORVANE_ADBC_FILL(StatementExecutePartitions);
  CORVANE_ADBC_FILL(StatementGetParameterSchema);
  CORVANE_ADBC_FILL(StatementNew);
  CORVANE_ADBC_FILL(StatementPrepare);
  CORVANE_ADBC_FILL(StatementRelease);
  CORVANE_ADBC_FILL(StatementSetOption);
  CORVANE_ADBC_FILL(StatementSetSqlQuery);
  CORVANE_ADBC_FILL(StatementSetSubstraitPlan);
  // From here on the slots belong to ADBC 1.1.0, so a 1.0.0 driver has stubs in all of them.
  if (d->ErrorGetDetailCount == nullptr) d->ErrorGetDetailCount = &StubErrorGetDetailCount;
  if (d->ErrorGetDetail == nullptr) d->ErrorGetDetail = &StubErrorGetDetail;
  if (d->ErrorFromArrayStream == nullptr) d->ErrorFromArrayStream = &StubErrorFromArrayStream;
  CORVANE_ADBC_FILL(DatabaseGetOption);
  CORVANE_ADBC_FILL(DatabaseGetOptionBytes);
  CORVANE_ADBC_FILL(DatabaseGetOptionDouble);
  CORVANE_ADBC_FILL(DatabaseGetOptionInt);
  CORVANE_ADBC_FILL(DatabaseSetOptionBytes);
  CORVANE_ADBC_FILL(DatabaseSetOptionDouble);
  CORVANE_ADBC_FILL(DatabaseSetOptionInt);
  CORVANE_ADBC_FILL(ConnectionCancel);
  CORVANE_ADBC_FILL(ConnectionGetOption);
  CORVANE_ADBC_FILL(ConnectionGetOptionBytes);
  CORVANE_ADBC_FILL(ConnectionGetOptionDouble);
  CORVANE_ADBC_FILL(ConnectionGetOptionInt);
  CORVANE_ADBC_FILL(ConnectionGetStatistics);
  CORVANE_ADBC_FILL(ConnectionGetStatisticNames);
  CORVANE_ADBC_FILL(ConnectionSetOptionBytes);
  CORVANE_ADBC_FILL(ConnectionSetOptionDouble);
  CORVANE_ADBC_FILL(ConnectionSetOptionInt);
  CORVANE_ADBC_FILL(StatementCancel);
  CORVANE_ADBC_FILL(StatementExecuteSchema);
  CORVANE_ADBC_FILL(StatementGetOption);
  CORVANE_ADBC_FILL(StatementGetOptionBytes);
  CORVANE_ADBC_FILL(StatementGetOptionDouble);
  CORVANE_ADBC_FILL(StatementGetOptionInt);
  CORVANE_ADBC_FILL(StatementSetOptionBytes);
  CORVANE_ADBC_FILL(StatementSetOptionDouble);
  CORVANE_ADBC_FILL(StatementSetOptionInt);
#undef CORVANE_ADBC_FILL
}

}  // namespace adbc
