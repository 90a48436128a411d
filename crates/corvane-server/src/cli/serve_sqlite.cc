// The `serve sqlite` shorthand: its database path and URL, its bearer-token
// file, the configuration it builds and the probe that opens the database
// once before serving.
#include "corvane_server/cli/serve_sqlite.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ostream>

#include "arrow/validate.h"
#include "tazu_rpc/auth/white_space.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/cli/args.h"
#include "corvane_server/io/fd_write.h"
#include "secret_file.h"
#include "serve_sqlite_steps.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace corvane_server::cli {
namespace {

namespace fs = std::filesystem;

std::unexpected<CliError> Refuse(std::string message) {
  return std::unexpected(CliError::Message(std::move(message)));
}

// Reads a token file that already exists and holds it to the token rules. The file's content is
// wiped on each way out once it has been read; the returned token is a separate copy that the
// caller wipes.
std::expected<std::string, CliError> ReadTokenFile(const fs::path& path) {
  auto content = ReadSecretFile(path, 4096,
                                {"token file must be a regular file, not a symlink",
                                 "token file is accessible to other users; set its permissions to 0600",
                                 "token file exceeds 4096 bytes"});
  if (!content) return std::unexpected(std::move(content).error());
  const auto wipe = [&] { sodium_memzero(content->data(), content->size()); };
  if (!arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(content->data()), content->size())) {
    wipe();
    return Refuse("token must be ASCII");
  }
  const std::string_view token = tazu_rpc::auth::TrimWhiteSpace(*content);
  // The length counts after trimming, so a final newline does no harm. White space inside is
  // refused by the range check below: 40 characters with one space among them fail.
  bool visible = token.size() >= 32;
  // The range runs from `!` to `~`. Bytes of 0x80 and above fail whether char is signed (negative)
  // or unsigned (above 0x7E).
  for (char c : token) visible = visible && c >= 0x21 && c <= 0x7E;
  if (!visible) {
    wipe();
    return Refuse("token must contain at least 32 non-whitespace ASCII characters");
  }
  // `token` is only a view, so it must be copied before the wipe clears the content.
  std::string result(token);
  wipe();
  return result;
}

}  // namespace

namespace seams {
namespace {
std::atomic<TokenWriteFault> g_token_fault{TokenWriteFault::kNone};
}  // namespace
void SetTokenWriteFault(TokenWriteFault fault) { g_token_fault.store(fault); }
}  // namespace seams

// Builds the message for a failed probe. The names stand in the order of the ADBC status codes,
// since the code is used as the index: 10 gives `IO`.
std::string sqlite_startup_error(AdbcStatusCode status, std::string_view reason) {
  static constexpr std::array<std::string_view, 15> kNames = {"Ok",
                                                              "Unknown",
                                                              "NotImplemented",
                                                              "NotFound",
                                                              "AlreadyExists",
                                                              "InvalidArguments",
                                                              "InvalidState",
                                                              "InvalidData",
                                                              "Integrity",
                                                              "Internal",
                                                              "IO",
                                                              "Cancelled",
                                                              "Timeout",
                                                              "Unauthenticated",
                                                              "Unauthorized"};
  // A driver may return a code outside the table; 15 or more reads as `Unknown` instead of
  // indexing past the end.
  const std::string_view name = status < kNames.size() ? kNames[status] : "Unknown";
  // The sentence below adds its own full stop, so `disk full.\n` is cut to `disk full`. A reason
  // made up of such characters alone becomes empty, and its sentence is left out.
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n'))
    reason.remove_suffix(1);
  return "SQLite startup failed (" + std::string(name) + "); check the database and driver. " +
         (reason.empty() ? std::string() : "The driver manager reports: " + std::string(reason) + ". ") +
         "scripts/serve runs the server with the SQLite driver of its build; otherwise set "
         "ADBC_DRIVER_PATH to the folder of the driver's sqlite.toml manifest, or supply --driver "
         "with the driver library's path.";
}

// An existing database is resolved through its links to the real file. For one still to be created
// only the directory can be resolved, because canonical needs a path that exists: `data/new.db`
// becomes the canonical `data` plus `new.db`.
std::expected<fs::path, CliError> SettleDatabasePath(const fs::path& database, bool create) {
  struct stat entry {};
  if (::stat(database.c_str(), &entry) != 0) {
    if (!create) return Refuse("SQLite database does not exist; use --create to create it");
    const fs::path name = database.filename();
    // `data/` has an empty file name, and `.` or `..` would name a directory.
    if (name.empty() || name == "." || name == "..")
      return Refuse("SQLite database must name a file");
    fs::path parent = database.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code error;
    fs::path directory = fs::canonical(parent, error);
    if (error) return std::unexpected(OsError(error.value(), database));
    return directory / name;
  }
  if (!S_ISREG(entry.st_mode)) return Refuse("SQLite database must be a regular file");
  std::error_code error;
  fs::path resolved = fs::canonical(database, error);
  if (error) return std::unexpected(OsError(error.value(), database));
  return resolved;
}

std::expected<std::string, CliError> DatabaseUrl(const fs::path& absolute, bool create) {
  // In SQLite, `mode=rw` fails when the file is missing while `mode=rwc` creates it, so a database
  // that vanishes after the path check is not silently made anew without `--create`.
  auto url = url::FileUrlFromPath(absolute.native(), create ? "mode=rwc" : "mode=rw");
  if (!url) return Refuse("cannot represent database path as a file URI");
  return *url;
}

// Creates the token file or reads the one already there. O_EXCL lets the open itself decide which,
// leaving no gap between a check and the creation. On success the token is flushed to the file
// before it is returned.
std::expected<std::string, CliError> ObtainToken(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_EXCL reports a symbolic link as existing too; ReadTokenFile then refuses it.
    if (errno == EEXIST) return ReadTokenFile(path);
    return std::unexpected(OsError(errno, path));
  }
  // A file this run created is removed again when it cannot be completed:
  // an empty or cut-short token file would mislead every later run.
  const auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(OsError(code, path));
  };
  const TokenWriteFault fault = seams::g_token_fault.load();
  // The random generator must be ready before randombytes_buf is called. sodium_init returns 1
  // when it was initialized earlier, so only a negative value is a failure.
  if (sodium_init() < 0 || fault == TokenWriteFault::kRandom) return abandon(EIO);
  std::array<uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 32 random bytes become 64 hex digits, which meets the 32-character minimum when a later run
  // reads the file back.
  std::string token = LowerHex(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  std::string line = token + "\n";
  std::expected<void, int> written;
  if (fault == TokenWriteFault::kWrite) {
    // A write cut short by a full disk.
    (void)io::WriteAll(fd, std::string_view(line).substr(0, 10));
    written = std::unexpected(ENOSPC);
  } else {
    written = io::WriteAll(fd, line);
  }
  sodium_memzero(line.data(), line.size());
  if (!written) {
    sodium_memzero(token.data(), token.size());
    return abandon(written.error());
  }
  // The injected fault skips fsync and so leaves no errno of its own; EIO is passed in its place.
  if (fault == TokenWriteFault::kFlush || ::fsync(fd) != 0) {
    sodium_memzero(token.data(), token.size());
    return abandon(fault == TokenWriteFault::kFlush ? EIO : errno);
  }
  ::close(fd);
  return token;
}

// Joins token to database in two steps: the token stands for the principal `sqlite-user`, and that
// principal may use the target `sqlite`. Both names must match wherever they recur, including the
// lookup in ServeSqlite.
config::Config SqliteConfig(const SqliteArgs& args, const std::string& database_url,
                            const std::string& token) {
  config::Config config;
  config.server.listen = args.listen;
  config.auth.static_bearer_tokens = {{token, "sqlite-user"}};
  config.auth.target_permissions = {{"sqlite-user", {"sqlite"}}};
  config::TargetConfig target;
  target.driver = args.driver;
  target.entrypoint = "AdbcDriverSqliteInit";
  target.database_options = {
      corvane_protocol::WireOption{"uri", corvane_protocol::JsonOptionValue::String(database_url)}};
  target.allowed_client_connection_options = {"adbc.connection.autocommit"};
  // SQLite counts in milliseconds: a statement that meets a lock waits up to 5 seconds before it
  // fails as busy.
  target.init_statements = {"PRAGMA busy_timeout = 5000"};
  config.targets.emplace("sqlite", std::move(target));
  return config;
}

// The argument checks come first, so a refused combination or address touches no file. The token
// file is settled before the probe; if the probe fails, a newly created one stays and the next run
// reads it.
std::expected<ResolvedCommand, CliError> ServeSqlite(const SqliteArgs& args, bool config_named,
                                                     std::ostream& diagnostics) {
  if (config_named) return Refuse("--config/CORVANE_CONFIG cannot be combined with serve sqlite");
  if (!args.listen.IsLoopback()) {
    return Refuse(
        "serve sqlite requires a loopback address; use --config for a protected remote deployment");
  }
  auto database = SettleDatabasePath(args.database, args.create);
  if (!database) return std::unexpected(std::move(database).error());
  auto url = DatabaseUrl(*database, args.create);
  if (!url) return std::unexpected(std::move(url).error());
  auto token = ObtainToken(args.token_file);
  if (!token) return std::unexpected(std::move(token).error());
  config::Config config = SqliteConfig(args, *url, *token);
  // The configuration holds its own copy of the token, so this one can go.
  sodium_memzero(token->data(), token->size());
  // Config::from_toml validates what it parses; this configuration is built in code and needs the
  // call here.
  if (auto valid = config.validate(); !valid) return Refuse(std::move(valid).error());

  backend::DriverManagerBackend backend;
  auto probe = backend.open(config.targets.at("sqlite"), {}, {});
  if (!probe) return Refuse(sqlite_startup_error(probe.error().status(), probe.error().message()));
  // The probe's result is released before serving is announced; the server gets the configuration,
  // not this connection.
  probe->reset();

  // The line names the token's file, never the token. The path may hold bytes that are not UTF-8,
  // hence the repair.
  diagnostics << "SQLite target: sqlite; HTTP address: " << args.listen.ToString()
              << "; bearer token file: " << utf8::Repaired(args.token_file.native()) << "\n";
  return ServeConfig{std::move(config)};
}

}  // namespace corvane_server::cli
