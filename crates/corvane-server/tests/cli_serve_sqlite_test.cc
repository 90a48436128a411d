// The serve sqlite shorthand through the real command line and the real
// SQLite driver: each step's refusal in order, the bearer-token file, the
// database URL of awkward paths, and the probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/serve_sqlite_steps.h"
#include "corvane_server/cli/args.h"
#include "corvane_server/cli/serve_sqlite.h"
#include "driver_paths.h"

namespace corvane_server::cli {
namespace {

namespace fs = std::filesystem;

// The expected end of each startup error, spelled out in full, so a change of the wording in the
// server has to be made here too.
const std::string kHint =
    "scripts/serve runs the server with the SQLite driver of its build; otherwise set ADBC_DRIVER_PATH "
    "to the folder of the driver's sqlite.toml manifest, or supply --driver with the driver library's "
    "path.";

// Each test gets its own folder and stream. The environment variables and the write fault belong
// to the whole process, so SetUp and TearDown put them into a known state around each test.
class ServeSqlite : public ::testing::Test {
 protected:
  // Values from the shell that started the tests must not leak in: a set CORVANE_CONFIG alone
  // makes serve sqlite refuse, as the first refusal test shows.
  void SetUp() override {
    ::unsetenv("CORVANE_CONFIG");
    ::unsetenv("CORVANE_SQLITE_DRIVER");
    // The driver by its installed name, through the manifest its build
    // writes beside it.
    ::setenv("ADBC_DRIVER_PATH", fs::path(testing::SqliteDriverPath()).parent_path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ADBC_DRIVER_PATH");
    ::unsetenv("CORVANE_CONFIG");
    // TearDown also runs after a failed assertion, so a fault set inside a loop that was cut short
    // does not reach the next test.
    seams::SetTokenWriteFault(TokenWriteFault::kNone);
  }

  // Parses `line` and resolves it; the start line goes to `diagnostics_`.
  std::expected<ResolvedCommand, CliError> Resolve(std::vector<std::string> line) {
    auto args = Args::parse(line);
    EXPECT_TRUE(args.has_value()) << args.error().text;
    // EXPECT_TRUE records the failure but does not return, so this line keeps the code below from
    // using arguments that were not parsed.
    if (!args) return std::unexpected(CliError::Message("parse failed"));
    // Emptied for each call, so a test sees the start line of its latest Resolve and nothing from
    // earlier ones.
    diagnostics_.str("");
    return std::move(*args).resolve(diagnostics_);
  }
  // The token file is given explicitly, which keeps tests from creating the default one in the
  // working directory. Extra arguments go at the end.
  std::vector<std::string> Line(const fs::path& database, std::vector<std::string> extra = {}) {
    std::vector<std::string> line = {"serve", "sqlite", database.string(), "--token-file",
                                     token().string()};
    line.insert(line.end(), extra.begin(), extra.end());
    return line;
  }
  // Gives just the path. Whether a file is there depends on what the test or an earlier Resolve
  // has done.
  fs::path token() const { return dir_.path() / "token"; }
  // Creates an empty file if there is none and leaves an existing one alone. SQLite accepts a file
  // of zero bytes as an empty database, so the probe can open it without --create.
  fs::path Database() {
    const fs::path path = dir_.path() / "data.db";
    if (!fs::exists(path)) std::ofstream(path).flush();
    return path;
  }
  // A success turns into a text no error has, so a comparison that expected a refusal fails with
  // readable output instead of reading an error that is not there.
  static std::string Error(const std::expected<ResolvedCommand, CliError>& r) {
    return r ? std::string("(success)") : r.error().ToString();
  }
  // The result must hold a ServeConfig: an error here is undefined behaviour, and another command
  // makes std::get throw. The reference points into the result, which has to outlive it.
  static const config::Config& Served(const std::expected<ResolvedCommand, CliError>& r) {
    return std::get<ServeConfig>(*r).config;
  }

  testing::TempDir dir_;
  std::ostringstream diagnostics_;
};

// Many of the lines break a later rule as well as the one they test, so the message that comes
// back shows which check runs first.
TEST_F(ServeSqlite, RefusalsInStepOrder) {
  const fs::path db = Database();
  ::setenv("CORVANE_CONFIG", "x.toml", 1);
  EXPECT_EQ(Error(Resolve(Line(db, {"--listen", "0.0.0.0:1"}))),
            "--config/CORVANE_CONFIG cannot be combined with serve sqlite");
  ::unsetenv("CORVANE_CONFIG");
  const std::string kLoopback =
      "serve sqlite requires a loopback address; use --config for a protected remote deployment";
  // The database is absent as well, so this shows that the address is checked before the file
  // system is looked at.
  EXPECT_EQ(Error(Resolve(Line(dir_.path() / "absent", {"--listen", "0.0.0.0:8080"}))), kLoopback);
  // An IPv4 loopback address written in its IPv6-mapped form does not count as loopback.
  EXPECT_EQ(Error(Resolve(Line(db, {"--listen", "[::ffff:127.0.0.1]:8080"}))), kLoopback);
  EXPECT_EQ(Error(Resolve(Line(dir_.path() / "absent", {"--listen", "127.1.2.3:9000"}))),
            "SQLite database does not exist; use --create to create it");
  EXPECT_EQ(Error(Resolve(Line(dir_.path() / "absent"))),
            "SQLite database does not exist; use --create to create it");
  // --create makes the database but not its parent folders, so the operating system's ENOENT comes
  // through.
  auto missing_dir = Resolve(Line(dir_.path() / "no" / "such" / "x.db", {"--create"}));
  ASSERT_FALSE(missing_dir.has_value());
  ASSERT_NE(missing_dir.error().io(), nullptr);
  EXPECT_EQ(missing_dir.error().io()->os_code(), ENOENT);
  // The path ends in "..", which names a folder and not a file, and is refused although --create
  // is given.
  EXPECT_EQ(Error(Resolve(Line(dir_.path() / "sub" / "..", {"--create"}))),
            "SQLite database must name a file");
  EXPECT_EQ(Error(Resolve(Line(dir_.path()))), "SQLite database must be a regular file");
  // Nothing so far reached the token step.
  EXPECT_FALSE(fs::exists(token()));

  std::ofstream(token()) << "short";
  ::chmod(token().c_str(), 0600);
  // Database and address are in order here, so the token is the first thing left to refuse.
  EXPECT_EQ(Error(Resolve(Line(db))), "token must contain at least 32 non-whitespace ASCII characters");

  // With the short token gone, the next run writes a new one and gets as far as the probe of the
  // driver.
  fs::remove(token());
  auto no_driver = Resolve(Line(db, {"--driver", "corvane-no-such-driver"}));
  // The driver manager's reason, with the folders it looked in, then the
  // ways to make the driver found.
  EXPECT_TRUE(Error(no_driver).starts_with(
      "SQLite startup failed (Internal); check the database and driver. The driver manager reports: "
      "libcorvane-no-such-driver.so: cannot open shared object file"))
      << Error(no_driver);
  // The folder listed is the one SetUp put into ADBC_DRIVER_PATH, where a manifest named after the
  // driver was looked for.
  EXPECT_NE(Error(no_driver).find("corvane-no-such-driver.toml in the folders searched: " +
                                  fs::path(testing::SqliteDriverPath()).parent_path().string()),
            std::string::npos)
      << Error(no_driver);
  EXPECT_TRUE(Error(no_driver).ends_with(". " + kHint)) << Error(no_driver);
  // A failed probe leaves the new token file for the next run.
  ASSERT_TRUE(fs::exists(token()));
  std::ifstream in(token());
  const std::string kept(std::istreambuf_iterator<char>(in), {});
  auto next = Resolve(Line(db));
  ASSERT_TRUE(next.has_value()) << Error(next);
  // The configuration holds the token without the newline that ends the file, so adding it back
  // must give the same bytes. That proves the second run reused the file.
  EXPECT_EQ(Served(next).auth.static_bearer_tokens.begin()->first + "\n", kept);
}

TEST_F(ServeSqlite, StartupErrorNames) {
  const std::string kCheck = "); check the database and driver. ";
  // A driver message that already ends in a full stop gets no second one, while "disk I/O error"
  // below has one added before the hint.
  EXPECT_EQ(sqlite_startup_error(ADBC_STATUS_INVALID_ARGUMENT, "bad uri."),
            "SQLite startup failed (InvalidArguments" + kCheck +
                "The driver manager reports: bad uri. " + kHint);
  EXPECT_EQ(sqlite_startup_error(ADBC_STATUS_IO, "disk I/O error"),
            "SQLite startup failed (IO" + kCheck + "The driver manager reports: disk I/O error. " + kHint);
  // With an empty message the sentence about the driver manager is left out altogether. The blank
  // message below is treated the same way, and its status 200, which has no name, becomes Unknown.
  EXPECT_EQ(sqlite_startup_error(ADBC_STATUS_UNAUTHORIZED, ""),
            "SQLite startup failed (Unauthorized" + kCheck + kHint);
  EXPECT_EQ(sqlite_startup_error(200, " "), "SQLite startup failed (Unknown" + kCheck + kHint);
}

TEST_F(ServeSqlite, FirstRunCreatesTheTokenSecondReusesIt) {
  const fs::path db = Database();
  auto first = Resolve(Line(db));
  ASSERT_TRUE(first.has_value()) << Error(first);
  struct stat info {};
  ASSERT_EQ(::stat(token().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(token());
  const std::string content(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(content.size(), 65u);
  // The first character that is not a lowercase hex digit is at index 64, the newline, so the 64
  // before it are all digits.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(content.back(), '\n');

  // A reference into the first result, compared again with the second one at the end of the test.
  const config::Config& config = Served(first);
  ASSERT_EQ(config.auth.static_bearer_tokens.size(), 1u);
  // The token leads to the principal sqlite-user, and the permissions let that principal use the
  // target sqlite. Since authentication is required, the token in the file is the way in.
  EXPECT_EQ(config.auth.static_bearer_tokens.begin()->first, content.substr(0, 64));
  EXPECT_EQ(config.auth.static_bearer_tokens.begin()->second, "sqlite-user");
  EXPECT_EQ(config.auth.target_permissions.at("sqlite-user"), std::vector<std::string>{"sqlite"});
  EXPECT_TRUE(config.server.require_authentication);
  const config::TargetConfig& target = config.targets.at("sqlite");
  EXPECT_EQ(target.driver, "sqlite");
  EXPECT_EQ(target.entrypoint, "AdbcDriverSqliteInit");
  ASSERT_EQ(target.database_options.size(), 1u);
  EXPECT_EQ(target.database_options[0].key, "uri");
  // The path is in canonical form, and mode=rw makes SQLite open an existing file but not create
  // one.
  EXPECT_EQ(target.database_options[0].value.text(), "file://" + fs::canonical(db).string() + "?mode=rw");
  EXPECT_EQ(target.allowed_client_connection_options,
            std::vector<std::string>{"adbc.connection.autocommit"});
  EXPECT_EQ(target.init_statements, std::vector<std::string>{"PRAGMA busy_timeout = 5000"});
  // The token never reaches the start line.
  EXPECT_EQ(diagnostics_.str(), "SQLite target: sqlite; HTTP address: 127.0.0.1:8080; bearer token file: " +
                                    token().string() + "\n");

  // --create on a database that exists is no error. It changes the mode to rwc, which permits
  // creation, and the token stays the same.
  auto second = Resolve(Line(db, {"--create"}));
  ASSERT_TRUE(second.has_value()) << Error(second);
  EXPECT_EQ(Served(second).auth.static_bearer_tokens, config.auth.static_bearer_tokens);
  EXPECT_TRUE(Served(second).targets.at("sqlite").database_options[0].value.text().ends_with("?mode=rwc"));
}

TEST_F(ServeSqlite, DefaultsOnTheStartLine) {
  const fs::path db = Database();
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // Without --token-file the start line shows the default name relative to the working directory,
  // which is why the test moves into its own folder first.
  auto resolved = Resolve({"serve", "sqlite", "data.db"});
  fs::current_path(before);
  ASSERT_TRUE(resolved.has_value()) << Error(resolved);
  EXPECT_EQ(diagnostics_.str(),
            "SQLite target: sqlite; HTTP address: 127.0.0.1:8080; bearer token file: .corvane-token\n");
  EXPECT_TRUE(fs::exists(dir_.path() / ".corvane-token"));
}

TEST_F(ServeSqlite, TokenFileChecks) {
  const fs::path db = Database();
  const std::string kShort = "token must contain at least 32 non-whitespace ASCII characters";
  // Forty characters, above the minimum of 32, so that rows can add or insert something without
  // making the token too short.
  const std::string good(40, 'x');
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    // The value "32" is a marker and not a message: the row succeeds with a token of 32
    // characters.
    std::string error;  // empty: the token is `good`
  };
  // The mode is judged before the content, so a bad byte in a file with mode 0640 is not
  // mentioned. The 4096 byte limit applies before trimming: 40 characters and 4056 spaces pass,
  // one space more fails. A valid non-ASCII letter inside gives the length message, while a byte
  // that is not UTF-8 gives the ASCII one.
  const Row rows[] = {
      {"surrounding white space", " \n\t" + good + "\r\n\xE2\x80\x83", 0600, ""},
      {"mode 0400", good, 0400, ""},
      {"mode 0640 before the content", "\xFF", 0640,
       "token file is accessible to other users; set its permissions to 0600"},
      {"mode 0604", good, 0604, "token file is accessible to other users; set its permissions to 0600"},
      {"31 visible characters", std::string(31, 'x'), 0600, kShort},
      {"32 visible characters", std::string(32, 'x'), 0600, "32"},
      {"space in the middle", std::string(20, 'x') + " " + std::string(19, 'x'), 0600, kShort},
      {"non-ASCII letter", std::string(20, 'x') + "\xC3\xA9" + std::string(19, 'x'), 0600, kShort},
      {"not UTF-8", good + "\xFF", 0600, "token must be ASCII"},
      {"4096 bytes", good + std::string(4096 - 40, ' '), 0600, ""},
      {"4097 bytes", good + std::string(4097 - 40, ' '), 0600, "token file exceeds 4096 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One of the rows leaves the file with mode 0400, which an ordinary user could not open for
    // writing in the next round.
    fs::remove(token());
    std::ofstream(token(), std::ios::binary) << row.content;
    ::chmod(token().c_str(), row.mode);
    auto resolved = Resolve(Line(db));
    if (row.error.empty() || row.error == "32") {
      ASSERT_TRUE(resolved.has_value()) << Error(resolved);
      EXPECT_EQ(Served(resolved).auth.static_bearer_tokens.begin()->first,
                row.error.empty() ? good : std::string(32, 'x'));
    } else {
      EXPECT_EQ(Error(resolved), row.error);
    }
  }

  // Entries that are not regular files, a link to a good file included.
  fs::remove(token());
  // This file would be accepted under its own name, so the refusal below is due to the link.
  const fs::path real = dir_.path() / "real-token";
  std::ofstream(real) << good;
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, token());
  EXPECT_EQ(Error(Resolve(Line(db))), "token file must be a regular file, not a symlink");
  fs::remove(token());
  fs::create_directory(token());
  EXPECT_EQ(Error(Resolve(Line(db))), "token file must be a regular file, not a symlink");
  fs::remove(token());
  ASSERT_EQ(::mkfifo(token().c_str(), 0600), 0);
  EXPECT_EQ(Error(Resolve(Line(db))), "token file must be a regular file, not a symlink");
  fs::remove(token());
  // Any other failure of the creation is the operating system's.
  auto nowhere = ObtainToken(dir_.path() / "missing" / "token");
  ASSERT_FALSE(nowhere.has_value());
  // The folder does not exist, so creating the file fails with ENOENT and that code is passed on.
  EXPECT_EQ(nowhere.error().io()->os_code(), ENOENT);
}

// Whichever step fails, the name must be free again. A partial file left behind would be taken for
// the user's token by the next run and refused or, if long enough, used.
TEST_F(ServeSqlite, AFailedTokenWriteLeavesNoFile) {
  for (TokenWriteFault fault :
       {TokenWriteFault::kRandom, TokenWriteFault::kWrite, TokenWriteFault::kFlush}) {
    SCOPED_TRACE(static_cast<int>(fault));
    seams::SetTokenWriteFault(fault);
    auto token_text = ObtainToken(token());
    ASSERT_FALSE(token_text.has_value());
    ASSERT_NE(token_text.error().io(), nullptr);
    EXPECT_FALSE(fs::exists(token()));
  }
  seams::SetTokenWriteFault(TokenWriteFault::kNone);
  // The same path works once the fault is off, so the failed attempts left nothing that blocks a
  // new token.
  auto token_text = ObtainToken(token());
  ASSERT_TRUE(token_text.has_value());
  // The returned text is the token alone: 64 characters, while the file has 65 with its newline.
  EXPECT_EQ(token_text->size(), 64u);
}

TEST_F(ServeSqlite, AwkwardDatabasePathsOpenExactlyThatFile) {
  // Several of these characters have a meaning in a URL: "?" starts the query, "#" the fragment
  // and "%" an escape. Left as they are, they would make SQLite open a different file or read
  // other options.
  for (const char* name : {"my db.sqlite", "a#b.db", "q?x=1.db", "100%.db", "back\\slash.db",
                           "caf\xC3\xA9.db", "{brace}`.db"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_.path() / "awkward";
    // A fresh folder for each name, so the listing below shows what this one probe created.
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path database = folder / name;
    auto resolved = Resolve(Line(database, {"--create"}));
    ASSERT_TRUE(resolved.has_value()) << Error(resolved);
    // The probe created exactly that file and no other.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{name});
    const std::string url = Served(resolved).targets.at("sqlite").database_options[0].value.text();
    // Two slashes from the scheme and a third from the absolute path.
    EXPECT_TRUE(url.starts_with("file:///")) << url;
    EXPECT_TRUE(url.ends_with("?mode=rwc")) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
  }
  // The second argument chooses between mode=rw for false and mode=rwc for true.
  auto url = DatabaseUrl("/srv/data/my db.sqlite", false);
  EXPECT_EQ(*url, "file:///srv/data/my%20db.sqlite?mode=rw");
  // Escaping works byte by byte: the accented letter is two bytes in UTF-8 and becomes %C3%A9. The
  // slashes between folders stay as they are.
  EXPECT_EQ(*DatabaseUrl("/a/#%?\\\"<>`{}\x01\x7F\xC3\xA9", true),
            "file:///a/%23%25%3F%5C%22%3C%3E%60%7B%7D%01%7F%C3%A9?mode=rwc");
}

TEST_F(ServeSqlite, SymbolicLinkNamesItsTarget) {
  const fs::path db = Database();
  fs::create_symlink(db, dir_.path() / "alias.db");
  auto resolved = Resolve(Line(dir_.path() / "alias.db"));
  ASSERT_TRUE(resolved.has_value()) << Error(resolved);
  // The URL names the file behind the link, and alias.db does not appear in it.
  EXPECT_EQ(Served(resolved).targets.at("sqlite").database_options[0].value.text(),
            "file://" + fs::canonical(db).string() + "?mode=rw");
}

TEST_F(ServeSqlite, DriverByLibraryPath) {
  // A library path goes into the target unchanged, in place of the name sqlite that is used
  // without --driver.
  auto resolved = Resolve(Line(Database(), {"--driver", testing::SqliteDriverPath()}));
  ASSERT_TRUE(resolved.has_value()) << Error(resolved);
  EXPECT_EQ(Served(resolved).targets.at("sqlite").driver, testing::SqliteDriverPath());
}

TEST(Resolve, ConfigurationFileCommands) {
  testing::TempDir dir;
  const fs::path file = dir.Write(
      "c.toml", "[server]\nrequire_authentication = false\n[targets.main]\ndriver = \"d\"\n");
  std::ostringstream diagnostics;
  ::unsetenv("CORVANE_CONFIG");
  // The same file gives a different result for each command: Check ends in CheckMode, Serve in a
  // ServeConfig, and no command at all acts like Serve.
  auto check = Args{file, {}, Check{}}.resolve(diagnostics);
  ASSERT_TRUE(check.has_value()) << check.error().ToString();
  EXPECT_TRUE(std::holds_alternative<CheckMode>(*check));
  auto serve = Args{file, {}, Serve{}}.resolve(diagnostics);
  ASSERT_TRUE(serve.has_value());
  EXPECT_EQ(std::get<ServeConfig>(*serve).config.targets.at("main").driver, "d");
  auto bare = Args{file, {}, {}}.resolve(diagnostics);
  EXPECT_TRUE(bare.has_value() && std::holds_alternative<ServeConfig>(*bare));
  // No --config: corvane.toml of the working directory, here absent.
  const fs::path before = fs::current_path();
  // The folder holds c.toml but no corvane.toml, so the default name is not found.
  fs::current_path(dir.path());
  auto missing = Args{}.resolve(diagnostics);
  fs::current_path(before);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io()->os_code(), ENOENT);
  auto invalid = Args{dir.Write("bad.toml", "zeta = 1\n"), {}, Check{}}.resolve(diagnostics);
  // The unknown key zeta stands at the very start of the file, hence byte 0.
  EXPECT_EQ(invalid.error().ToString(), "invalid configuration syntax or field type at byte 0");
  // The start line belongs to serve sqlite; none of the commands above wrote anything to the
  // stream.
  EXPECT_TRUE(diagnostics.str().empty());

  const fs::path key = dir.path() / "id.key";
  auto created = Args{{}, {}, Identity{IdentityCreate{key}}}.resolve(diagnostics);
  ASSERT_TRUE(created.has_value()) << created.error().ToString();
  auto shown = Args{{}, {}, Identity{IdentityShow{key}}}.resolve(diagnostics);
  ASSERT_TRUE(shown.has_value());
  // Both commands print the public key, so creating a key and showing it later give the same 64
  // hex digits, without a newline.
  EXPECT_EQ(std::get<Print>(*created).text, std::get<Print>(*shown).text);
  EXPECT_EQ(std::get<Print>(*shown).text.size(), 64u);
}

}  // namespace
}  // namespace corvane_server::cli
