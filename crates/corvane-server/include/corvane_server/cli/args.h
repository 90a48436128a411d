// The command line of corvane-server, parsed into Args.
//
//   corvane-server [--config <CONFIG>] [--server-id <SERVER_ID>] [SUBCOMMAND]
//     serve [sqlite <DATABASE> [--listen <LISTEN>] [--token-file <TOKEN_FILE>]
//                              [--create] [--driver <DRIVER>]]
//     check
//     identity create <KEY_FILE> | identity show <KEY_FILE>
//     help [SUBCOMMAND...]
//
// The two global options are accepted before and after a subcommand; each
// option value comes from the command line, else its environment variable
// (CORVANE_CONFIG, CORVANE_SERVER_ID, CORVANE_SQLITE_DRIVER), else its
// default. Every option and flag may be given once. Parsing never exits: it
// returns Args or the parser's answer (help, version, usage error), which
// the executable prints.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_server/cli/resolved_command.h"
#include "corvane_server/config/listen_address.h"

namespace corvane_server::cli {

struct SqliteArgs {
  std::filesystem::path database;
  config::ListenAddress listen;
  std::filesystem::path token_file;
  // Whether a missing database file may be created.
  bool create = false;
  // A driver library path or an installed driver name.
  std::string driver;

  bool operator==(const SqliteArgs&) const = default;
};

// `serve`: the configuration file, or (with `sqlite`) the shorthand.
struct Serve {
  std::optional<SqliteArgs> backend;
  bool operator==(const Serve&) const = default;
};
struct Check {
  bool operator==(const Check&) const = default;
};
struct IdentityCreate {
  std::filesystem::path key_file;
  bool operator==(const IdentityCreate&) const = default;
};
struct IdentityShow {
  std::filesystem::path key_file;
  bool operator==(const IdentityShow&) const = default;
};
struct Identity {
  std::variant<IdentityCreate, IdentityShow> command;
  bool operator==(const Identity&) const = default;
};
using Command = std::variant<Serve, Check, Identity>;

// What the parser answers instead of Args: the text to print, where, and the
// process status (0 for help and version on stdout, 2 for usage errors on
// stderr).
struct ParserAnswer {
  enum class Stream { kStdout, kStderr };
  std::string text;
  Stream stream = Stream::kStderr;
  int status = 2;
};

struct Args {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> server_id;
  std::optional<Command> command;

  // `arguments` without the program name. The environment is read here.
  static std::expected<Args, ParserAnswer> parse(const std::vector<std::string>& arguments);

  // What the process does: see resolved_command.h. Writes the line of
  // `serve sqlite` to `diagnostics`.
  std::expected<ResolvedCommand, CliError> resolve(std::ostream& diagnostics) &&;

  bool operator==(const Args&) const = default;
};

}  // namespace corvane_server::cli
