// The command line: command lines and environments to Args or to the
// parser's answer (text, stream, status).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/cli/args.h"

namespace corvane_server::cli {
namespace {

using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;

// Sets the three variables of the command line for the scope.
class ScopedVariables {
 public:
  // Saves and clears all three variables before setting any, so a variable that a row leaves out
  // is unset during the parse whatever the test was started with. The environment belongs to the
  // whole process, so two of these must not be live on different threads.
  explicit ScopedVariables(const Env& values) {
    for (const char* name : {"CORVANE_CONFIG", "CORVANE_SERVER_ID", "CORVANE_SQLITE_DRIVER"}) {
      // The old value is copied into a string before unsetenv, since the pointer from getenv need
      // not stay valid once the environment changes.
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      // A nullopt value leaves the variable unset, which differs from setting it to an empty
      // string.
      if (value) ::setenv(name, value->c_str(), 1);
    }
  }
  // Clears first, then restores: a variable that was absent before has no entry in saved_, so it
  // ends absent again and does not keep the row's value.
  ~ScopedVariables() {
    for (const char* name : {"CORVANE_CONFIG", "CORVANE_SERVER_ID", "CORVANE_SQLITE_DRIVER"})
      ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name, value.c_str(), 1);
  }

 private:
  // Holds only variables that were set. The names are string literals from the constructor's loop,
  // so the bare pointers stay valid until the destructor uses them.
  std::vector<std::pair<const char*, std::string>> saved_;
};

// The defaults are the values expected when the command line gives only the database, so a row
// spells out just what it changes. The listen text is dereferenced unchecked after parsing and
// must therefore be a valid address with a port.
SqliteArgs Sqlite(std::string database, std::string listen = "127.0.0.1:8080",
                  std::string token = ".corvane-token", bool create = false,
                  std::string driver = "sqlite") {
  return SqliteArgs{database, *config::ParseListenAddress(listen), token, create, driver};
}

// The expected Args is compared as a whole, so a row also states which options must stay unset.
struct ParseCase {
  const char* name;
  std::vector<std::string> line;
  Env env;
  Args expected;
};

TEST(CommandLine, ParsesIntoArgs) {
  // In the expected values {} means not given and "" means given but empty, which is why
  // --server-id "" yields a present, empty id. An option on the command line wins over its
  // variable even when empty: --driver "" gives "" although CORVANE_SQLITE_DRIVER is "ignored".
  // Global options are accepted before or after a subcommand, nested ones included.
  const std::vector<ParseCase> cases = {
      {"nothing", {}, {}, Args{}},
      {"config before serve", {"--config", "a.toml", "serve"}, {}, Args{"a.toml", {}, Serve{}}},
      {"config after serve", {"serve", "--config", "a.toml"}, {}, Args{"a.toml", {}, Serve{}}},
      {"config with equals after check", {"check", "--config=b.toml"}, {}, Args{"b.toml", {}, Check{}}},
      {"config from the environment",
       {"check"},
       {{"CORVANE_CONFIG", "env.toml"}},
       Args{"env.toml", {}, Check{}}},
      {"command line beats the environment",
       {"--config", "cli.toml"},
       {{"CORVANE_CONFIG", "env.toml"}},
       Args{"cli.toml", {}, {}}},
      {"server id, empty allowed", {"--server-id", ""}, {}, Args{{}, "", {}}},
      {"server id from the environment",
       {"serve"},
       {{"CORVANE_SERVER_ID", "node-7"}},
       Args{{}, "node-7", Serve{}}},
      {"server id after a nested subcommand",
       {"serve", "sqlite", "db", "--server-id", "x"},
       {},
       Args{{}, "x", Serve{Sqlite("db")}}},
      {"serve sqlite defaults", {"serve", "sqlite", "data.db"}, {}, Args{{}, {}, Serve{Sqlite("data.db")}}},
      {"serve sqlite driver from the environment",
       {"serve", "sqlite", "data.db"},
       {{"CORVANE_SQLITE_DRIVER", "/opt/libsqlite.so"}},
       Args{{}, {}, Serve{Sqlite("data.db", "127.0.0.1:8080", ".corvane-token", false, "/opt/libsqlite.so")}}},
      {"serve sqlite everything",
       {"serve", "sqlite", "--listen", "[::1]:9000", "d.db", "--token-file", "t", "--create",
        "--driver", ""},
       {{"CORVANE_SQLITE_DRIVER", "ignored"}},
       Args{{}, {}, Serve{Sqlite("d.db", "[::1]:9000", "t", true, "")}}},
      {"identity create", {"identity", "create", "key"}, {}, Args{{}, {}, Identity{IdentityCreate{"key"}}}},
      {"identity show with config",
       {"identity", "show", "k", "--config", "c"},
       {},
       Args{"c", {}, Identity{IdentityShow{"k"}}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before the parse, which reads the environment; it is destroyed at the end
    // of each pass, so no row's variables reach the next.
    ScopedVariables variables(c.env);
    auto args = Args::parse(c.line);
    // Stops before args is dereferenced and prints the parser's own text as the reason.
    ASSERT_TRUE(args.has_value()) << args.error().text;
    EXPECT_EQ(*args, c.expected);
  }
}

// Each text in contains must occur somewhere in the answer; the expected stream is not listed,
// because the test derives it from status.
struct AnswerCase {
  const char* name;
  std::vector<std::string> line;
  int status;
  std::vector<std::string> contains;
};

TEST(CommandLine, AnswersHelpVersionAndUsageErrors) {
  // Help that was asked for has status 0, but "identity" alone prints its help with status 2, as a
  // subcommand is required. The version flags work only at the top level; after serve they are
  // unknown arguments. Repeats are counted over the whole line, so --config before and after check
  // is still a repeat. The byte 0xFF can occur in no valid UTF-8 text.
  const std::vector<AnswerCase> cases = {
      {"version", {"--version"}, 0, {"corvane-server 0.4.3"}},
      {"short version", {"-V"}, 0, {"corvane-server 0.4.3"}},
      {"version after serve", {"serve", "--version"}, 2, {"--version"}},
      {"version after serve sqlite", {"serve", "sqlite", "d", "-V"}, 2, {"-V"}},
      {"help",
       {"--help"},
       0,
       {"Corvane service for server-hosted ADBC drivers", "--config <CONFIG>", "CORVANE_CONFIG",
        "--server-id <SERVER_ID>", "Stable server identifier for telemetry", "serve", "check",
        "identity", "Validate configuration without opening databases or starting listeners"}},
      {"help subcommand", {"help"}, 0, {"Corvane service for server-hosted ADBC drivers"}},
      {"help of serve sqlite",
       {"help", "serve", "sqlite"},
       0,
       {"Usage: corvane-server serve sqlite ",
        "Serve a SQLite database using its native ADBC driver", "<DATABASE>", "--listen <LISTEN>",
        "127.0.0.1:8080", "HTTP bind address. This shorthand only permits loopback", "<TOKEN_FILE>",
        ".corvane-token", "--create", "--driver <DRIVER>", "CORVANE_SQLITE_DRIVER"}},
      {"sqlite --help",
       {"serve", "sqlite", "--help"},
       0,
       {"Usage: corvane-server serve sqlite ", "Existing database file; use --create to permit creation"}},
      {"help of an unknown subcommand", {"help", "nope"}, 2, {"nope"}},
      {"identity alone shows its help",
       {"identity"},
       2,
       {"Usage: corvane-server identity ",
        "Create an Iroh identity or display its public endpoint ID", "create", "show"}},
      {"identity --help",
       {"identity", "--help"},
       0,
       {"Usage: corvane-server identity ", "Create an Iroh identity or display its public endpoint ID"}},
      {"help of identity create", {"help", "identity", "create"}, 0, {"Usage: corvane-server identity create "}},
      {"identity show without a file", {"identity", "show"}, 2, {"key_file"}},
      {"unknown argument", {"--bogus"}, 2, {"--bogus"}},
      {"unknown subcommand", {"start"}, 2, {"start"}},
      {"host name listen", {"serve", "sqlite", "d", "--listen", "localhost:9000"}, 2, {"--listen"}},
      {"listen without port", {"serve", "sqlite", "d", "--listen", "127.0.0.1"}, 2, {"--listen"}},
      {"empty database path", {"serve", "sqlite", ""}, 2, {"database"}},
      {"empty config path", {"--config", ""}, 2, {"--config"}},
      {"missing database", {"serve", "sqlite"}, 2, {"database"}},
      {"repeated config", {"--config", "a", "--config", "b"}, 2, {"--config"}},
      {"repeated config across a subcommand", {"--config", "a", "check", "--config", "b"}, 2, {"--config"}},
      {"repeated flag", {"serve", "sqlite", "d", "--create", "--create"}, 2, {"--create"}},
      {"repeated listen",
       {"serve", "sqlite", "d", "--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
       2,
       {"--listen"}},
      {"check takes no argument", {"check", "extra"}, 2, {"extra"}},
      {"non-UTF-8 server id", {"--server-id", "\xFF"}, 2, {"--server-id"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With no values given this only clears the three variables, so a CORVANE_CONFIG set in the
    // calling shell cannot change an answer.
    ScopedVariables variables({});
    auto args = Args::parse(c.line);
    // Help and version also arrive as the error side of the result, with status 0: a value means
    // there is a command to run, an error means there is a text to print and a status to exit
    // with.
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, c.status);
    EXPECT_EQ(args.error().stream,
              c.status == 0 ? ParserAnswer::Stream::kStdout : ParserAnswer::Stream::kStderr);
    // A plain substring search, so a phrase must stand unbroken in the output; help text wrapped
    // in the middle of it would fail.
    for (const std::string& text : c.contains) {
      EXPECT_NE(args.error().text.find(text), std::string::npos) << text << " in:\n"
                                                                 << args.error().text;
    }
  }
}

}  // namespace
}  // namespace corvane_server::cli
