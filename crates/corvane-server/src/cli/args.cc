// The command line on CLI11. CLI11 stays in this file.
#include "corvane_server/cli/args.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "arrow/validate.h"

namespace corvane_server::cli {
namespace {

constexpr const char* kVersion = "0.4.3";

// As a CLI11 check, an empty return accepts the value and any other text is the reason it is
// refused.
std::string NonEmpty(const std::string& value) { return value.empty() ? "must not be empty" : ""; }
std::string Utf8(const std::string& value) {
  return arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(value.data()), value.size())
             ? ""
             : "must be valid UTF-8";
}
// Uses the same parser as the end of Args::parse, so a given value that passes here can be
// dereferenced there. CLI11 does not run checks on defaults.
std::string Listen(const std::string& value) {
  return config::ParseListenAddress(value) ? "" : "invalid socket address syntax";
}

// Giving the option twice is a parse error, so no value silently wins over another.
CLI::Option* Once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// -V/--version belongs to the top command only, but the global options
// fall through from subcommands to it; a version flag after the first
// subcommand is refused here.
std::optional<std::string> VersionAfterSubcommand(const std::vector<std::string>& arguments) {
  bool in_subcommand = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // What follows "--" is positional, so a "-V" there is a value and not the flag.
    if (a == "--") return std::nullopt;
    if (!in_subcommand) {
      if (a == "--config" || a == "--server-id") {
        // Skips the option's value: in "--config serve -V" the word "serve" is a path, not the
        // subcommand. The "--config=x" form carries its own value and needs no skip.
        ++i;
      } else if (!a.starts_with("-")) {
        in_subcommand = true;
      }
    } else if (a == "-V" || a == "--version") {
      return a;
    }
  }
  return std::nullopt;
}

// The help of `app` itself, never of a subcommand selected while parsing.
// Its usage line names the whole command ("corvane-server serve sqlite").
std::string HelpOf(const CLI::App* app) {
  std::string command = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    command = parent->get_name() + " " + command;
  }
  // CLI11's own help() hands over to a selected subcommand; calling the formatter directly keeps
  // to `app`.
  return app->get_formatter()->make_help(app, command, CLI::AppFormatMode::Normal);
}

ParserAnswer Answer(CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream out, err;
  app.exit(error, out, err);
  // CLI11 reports help and version requests as parse errors too, told apart by their success exit
  // code.
  const bool requested = error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
  if (requested) return ParserAnswer{out.str(), ParserAnswer::Stream::kStdout, 0};
  // CLI11's own error codes differ by kind; here they all become 2.
  return ParserAnswer{err.str() + out.str(), ParserAnswer::Stream::kStderr, 2};
}

}  // namespace

// Returns Args only when there is a command line to act on; help, version and usage errors come
// back as the ParserAnswer to print. The options write into locals bound by reference, so those
// are read only after app.parse has run.
std::expected<Args, ParserAnswer> Args::parse(const std::vector<std::string>& arguments) {
  CLI::App app{"Corvane service for server-hosted ADBC drivers", "corvane-server"};
  app.set_version_flag("-V,--version", std::string("corvane-server ") + kVersion);
  // Subcommands inherit this when they are added, so it is set before them; "serve sqlite db
  // --config x" then reaches the top command's option.
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string config, server_id;
  // The environment variable is used only when the command line lacks the option, and it raises
  // count() just as an argument does.
  auto* config_option =
      Once(app.add_option("--config", config,
                          "Configuration file. Defaults to corvane.toml when no SQLite shorthand is used"))
          ->type_name("<CONFIG>")
          ->envname("CORVANE_CONFIG")
          ->check(NonEmpty, "non-empty path");
  auto* server_id_option =
      Once(app.add_option("--server-id", server_id, "Stable server identifier for telemetry"))
          ->type_name("<SERVER_ID>")
          ->envname("CORVANE_SERVER_ID")
          ->check(Utf8, "UTF-8");

  auto* serve =
      app.add_subcommand("serve", "Start a configured service, or expose a SQLite file directly");
  // Plain "serve" is valid and leaves the command's backend at its default.
  serve->require_subcommand(0, 1);
  auto* sqlite = serve->add_subcommand("sqlite", "Serve a SQLite database using its native ADBC driver");
  // These initial values are the defaults; capture_default_str copies them into the help text, so
  // they must be set before the options are added.
  std::string database, listen = "127.0.0.1:8080", token_file = ".corvane-token", driver = "sqlite";
  bool create = false;
  Once(sqlite->add_option("database", database, "Existing database file; use --create to permit creation"))
      ->required()
      ->type_name("<DATABASE>")
      ->check(NonEmpty, "non-empty path");
  Once(sqlite->add_option("--listen", listen, "HTTP bind address. This shorthand only permits loopback"))
      ->type_name("<LISTEN>")
      ->capture_default_str()
      ->check(Listen, "socket address");
  Once(sqlite->add_option("--token-file", token_file,
                          "Bearer token file; created with a random token if absent (0600 on Unix)"))
      ->type_name("<TOKEN_FILE>")
      ->capture_default_str()
      ->check(NonEmpty, "non-empty path");
  Once(sqlite->add_flag("--create", create, "Permit SQLite to create a new database file"));
  Once(sqlite->add_option("--driver", driver, "Native driver library path or installed ADBC driver name"))
      ->type_name("<DRIVER>")
      ->capture_default_str()
      ->envname("CORVANE_SQLITE_DRIVER")
      ->check(Utf8, "UTF-8");

  auto* check = app.add_subcommand(
      "check", "Validate configuration without opening databases or starting listeners");
  auto* identity =
      app.add_subcommand("identity", "Create an Iroh identity or display its public endpoint ID");
  // Exactly one subcommand is needed, so "identity" alone fails to parse and is answered in the
  // catch below.
  identity->require_subcommand(1, 1);
  std::string create_key, show_key;
  // `key` is bound by reference and written during app.parse, so callers pass variables that live
  // until then.
  const auto key_command = [&](const char* name, const char* description, std::string& key,
                               const char* key_help) {
    CLI::App* command = identity->add_subcommand(name, description);
    Once(command->add_option("key_file", key, key_help))
        ->required()
        ->type_name("<KEY_FILE>")
        ->check(NonEmpty, "non-empty path");
    return command;
  };
  auto* identity_create =
      key_command("create", "Create a new private key file and print only its public endpoint ID",
                  create_key, "Destination private key file. Must not already exist");
  key_command("show", "Print only the public endpoint ID derived from an existing private key",
              show_key, "Existing private key file");

  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // A vector takes several words, so "help serve sqlite" arrives as a path of two names.
  std::vector<std::string> help_path;
  help->add_option("subcommand", help_path, "The subcommand whose help to print")->type_name("<SUBCOMMAND>");

  // Checked before app.parse, which would let "serve --version" fall through and print the
  // version; it ends as a usage error with status 2.
  if (auto version = VersionAfterSubcommand(arguments)) {
    return std::unexpected(Answer(app, CLI::ExtrasError({*version})));
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // `identity` alone shows its help, as a usage error; `identity --help`
    // is a request like any other.
    const bool help_requested = error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    // "identity create" without its key file has a selected subcommand, so it skips this branch
    // and gets the ordinary error.
    if (!help_requested && identity->parsed() && identity->get_subcommands().empty()) {
      return std::unexpected(ParserAnswer{HelpOf(identity), ParserAnswer::Stream::kStderr, 2});
    }
    return std::unexpected(Answer(app, error));
  }

  if (help->parsed()) {
    CLI::App* target = &app;
    // Walks down one level per name: "serve sqlite" goes from the top command to serve, then
    // sqlite. An empty path leaves the top command as the target.
    for (const std::string& name : help_path) {
      CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {}
      // An unknown name leaves `next` null, and "help help" is refused in the same way.
      if (next == nullptr || next == help) {
        return std::unexpected(Answer(app, CLI::ExtrasError({name})));
      }
      target = next;
    }
    return std::unexpected(ParserAnswer{HelpOf(target), ParserAnswer::Stream::kStdout, 0});
  }

  Args args;
  // Testing count() and not the text leaves the field at its default when neither the argument nor
  // the variable was given.
  if (config_option->count() > 0) args.config = config;
  if (server_id_option->count() > 0) args.server_id = server_id;
  if (serve->parsed()) {
    Serve command;
    if (sqlite->parsed()) {
      // Filled by position, so the order must follow SqliteArgs; two swapped texts could still
      // compile.
      command.backend =
          SqliteArgs{database, *config::ParseListenAddress(listen), token_file, create, driver};
    }
    args.command = command;
  } else if (check->parsed()) {
    args.command = Check{};
  } else if (identity->parsed()) {
    // One of the two subcommands must have been parsed, so not "create" means "show".
    args.command = identity_create->parsed() ? Identity{IdentityCreate{create_key}}
                                             : Identity{IdentityShow{show_key}};
  }
  // With no subcommand no branch above ran, and args.command keeps its default.
  return args;
}

}  // namespace corvane_server::cli
