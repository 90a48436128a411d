// Resolving and loading drivers: paths, manifests, installed names, entry
// points and the failures of each.
#include <functional>

#include "adbc/driver.h"
#include "test_util.h"

namespace adbc {
namespace {

using testing::DetailText;
using testing::MockDriverPath;
using testing::ScopedEnv;
using testing::TempDir;

// Runs Driver::Load against temporary folders and checks either the entry point it chose or the
// error it returned. The table cases each prepare files and environment in a setup function, and
// ResolutionTable isolates, loads and judges them one at a time. Manifests often name a different
// entry point from the one the target or the library name would give, so the entry point reported
// shows which source won. Separate tests pin the search trace of a failed name lookup and the rule
// that derives an entry point from a file name.
std::string Manifest(const std::string& shared, const std::string& entrypoint = "") {
  std::string text = "name = \"Mock\"\nversion = \"1.0.0\"\n[Driver]\nshared = \"" + shared + "\"\n";
  if (!entrypoint.empty()) text += "entrypoint = \"" + entrypoint + "\"\n";
  return text;
}

// Cases fill this by position, so the field order matters. A success case stops after entrypoint;
// a failure case gives "" there, then the status and message part.
struct LoadCase {
  std::string name;
  // Prepares the folder and returns the load options.
  std::function<LoadOptions(const TempDir&)> setup;
  // Expected on success: the entry point used. Empty when a failure is expected.
  std::string entrypoint;
  // Compared only when a failure is expected.
  AdbcStatusCode status = ADBC_STATUS_OK;
  std::string message_part = {};  // part of the failure message
};

// The setup functions run after this returns, so those that need lib capture it by copy.
std::vector<LoadCase> Cases() {
  auto lib = MockDriverPath().string();
  return {
      {"library path derives entry point",
       [=](const TempDir&) { return LoadOptions{.driver = lib}; }, "AdbcDriverMockInit"},
      {"target entry point used for a library",
       [=](const TempDir&) { return LoadOptions{.driver = lib, .entrypoint = "MockDriverInitAlt"}; },
       "MockDriverInitAlt"},
      {"missing target entry point does not fall back",
       [=](const TempDir&) { return LoadOptions{.driver = lib, .entrypoint = "NoSuchInit"}; }, "",
       ADBC_STATUS_INTERNAL, "has no entry point NoSuchInit (named by the target's entrypoint key)"},
      {"missing manifest entry point names the manifest's key",
       [=](const TempDir& dir) {
         // The target's entry point exists in the mock, so the failure shows that the manifest's
         // key wins and that a bad one is not replaced by the target's.
         return LoadOptions{.driver = dir.Write("m.toml", Manifest(lib, "NoSuchInit")).string(),
                            .entrypoint = "AdbcDriverMockInit"};
       },
       "", ADBC_STATUS_INTERNAL,
       "has no entry point NoSuchInit (named by Driver.entrypoint of the manifest "},
      {"no derived entry point: the message points at the entrypoint key",
       [](const TempDir&) { return LoadOptions{.driver = "libz.so.1"}; }, "", ADBC_STATUS_INTERNAL,
       "has no entry point AdbcDriverZInit or AdbcDriverInit (derived defaults; set the target's "
       "entrypoint key to the driver's initialisation function)"},
      {"derived entry point missing: falls back to AdbcDriverInit",
       [](const TempDir& dir) {
         // The file name derives AdbcDriverOtherInit, which the mock lacks, leaving the generic
         // name as the next default.
         return LoadOptions{.driver = dir.CopyMock("libadbc_driver_other.so").string()};
       },
       "AdbcDriverInit"},
      {"absolute path without extension prefers sibling manifest",
       [=](const TempDir& dir) {
         // Manifest and target disagree on purpose: getting MockDriverInitAlt proves the sibling
         // manifest was read and its key took precedence.
         dir.Write("mockdrv.toml", Manifest(lib, "MockDriverInitAlt"));
         return LoadOptions{.driver = (dir.path() / "mockdrv").string(),
                            .entrypoint = "AdbcDriverMockInit"};
       },
       "MockDriverInitAlt"},
      {"absolute path without extension and no manifest is a library",
       [](const TempDir& dir) { return LoadOptions{.driver = dir.CopyMock("plainlib").string()}; },
       "AdbcDriverInit"},
      {"manifest path without entry point uses the target's",
       [=](const TempDir& dir) {
         // The library name alone would derive AdbcDriverMockInit, so the expected result can only
         // come from the target.
         return LoadOptions{.driver = dir.Write("m.toml", Manifest(lib)).string(),
                            .entrypoint = "MockDriverInitAlt"};
       },
       "MockDriverInitAlt"},
      {"manifest with relative library path resolves against its folder",
       [](const TempDir& dir) {
         // The copy sits below the manifest's folder, not the working directory, so the load
         // depends on resolving against the manifest.
         dir.CopyMock("lib/libadbc_driver_mock.so");
         return LoadOptions{
             .driver = dir.Write("m.toml", Manifest("./lib/libadbc_driver_mock.so")).string()};
       },
       "AdbcDriverMockInit"},
      {"manifest with per-platform library table",
       [=](const TempDir& dir) {
         // Both keys point at the same library, so the case works on x86-64 and on ARM64.
         // Elsewhere PlatformKey would find no entry.
         std::string text =
             "[Driver]\nentrypoint = \"MockDriverInitAlt\"\n[Driver.shared]\n"
             "linux_amd64 = \"" +
             lib + "\"\nlinux_arm64 = \"" + lib + "\"\n";
         return LoadOptions{.driver = dir.Write("m.toml", text).string()};
       },
       "MockDriverInitAlt"},
      {"name found through ADBC_DRIVER_PATH",
       [=](const TempDir& dir) {
         // Folder "a" is never created, so the search has to pass over a missing folder before it
         // reaches "b".
         dir.Write("b/mock.toml", Manifest(lib, "MockDriverInitAlt"));
         setenv("ADBC_DRIVER_PATH",
                ((dir.path() / "a").string() + ":" + (dir.path() / "b").string()).c_str(), 1);
         return LoadOptions{.driver = "mock", .load_flags = kLoadFlagSearchEnv};
       },
       "MockDriverInitAlt"},
      {"name found in the user folder",
       [=](const TempDir& dir) {
         // Neither manifest nor target names an entry point, so it is derived from the library the
         // manifest points to.
         dir.Write("user/mock.toml", Manifest(lib));
         return LoadOptions{.driver = "mock",
                            .user_driver_dir = dir.path() / "user",
                            .system_driver_dir = dir.path() / "system"};
       },
       "AdbcDriverMockInit"},
      {"ADBC_DRIVER_PATH comes before the system folder",
       [=](const TempDir& dir) {
         // Both folders offer a manifest called mock, told apart only by entry point.
         dir.Write("env/mock.toml", Manifest(lib, "MockDriverInitAlt"));
         dir.Write("system/mock.toml", Manifest(lib, "AdbcDriverInit"));
         setenv("ADBC_DRIVER_PATH", (dir.path() / "env").string().c_str(), 1);
         return LoadOptions{.driver = "mock",
                            .user_driver_dir = dir.path() / "user",
                            .system_driver_dir = dir.path() / "system"};
       },
       "MockDriverInitAlt"},
      {"name search disabled by flags",
       [=](const TempDir& dir) {
         // The manifest is there to be found, so the failure shows that zero flags really stop the
         // search and leave only the library name to try.
         dir.Write("env/mock_off.toml", Manifest(lib));
         setenv("ADBC_DRIVER_PATH", (dir.path() / "env").string().c_str(), 1);
         return LoadOptions{.driver = "mock_off", .load_flags = 0};
       },
       "", ADBC_STATUS_INTERNAL,
       "libmock_off.so: cannot open shared object file: No such file or directory; no manifest "
       "mock_off.toml in any folder (manifest search is off)"},
      {"missing library",
       [](const TempDir& dir) {
         return LoadOptions{.driver = (dir.path() / "libnothere.so").string()};
       },
       "", ADBC_STATUS_INTERNAL, "No such file"},
      {"invalid manifest",
       [](const TempDir& dir) {
         // The table header is never closed, so parsing fails before any key is looked up.
         return LoadOptions{.driver = dir.Write("bad.toml", "[Driver\nshared = 1").string()};
       },
       "", ADBC_STATUS_INVALID_ARGUMENT, "is not valid TOML"},
      {"manifest without library",
       [](const TempDir& dir) {
         return LoadOptions{.driver = dir.Write("bad.toml", "[Driver]\nentrypoint = \"X\"\n").string()};
       },
       "", ADBC_STATUS_INVALID_ARGUMENT, "names no driver library"},
      {"manifest with wrong entry point type",
       [=](const TempDir& dir) {
         // The library is valid, leaving the integer entry point as the only reason to refuse the
         // manifest.
         return LoadOptions{
             .driver =
                 dir.Write("bad.toml", "[Driver]\nshared = \"" + lib + "\"\nentrypoint = 3\n").string()};
       },
       "", ADBC_STATUS_INVALID_ARGUMENT, "Driver.entrypoint"},
      {"manifest path that does not exist",
       [](const TempDir& dir) {
         // The .toml ending makes this a manifest path, hence NOT_FOUND rather than the INTERNAL
         // of a missing library.
         return LoadOptions{.driver = (dir.path() / "absent.toml").string()};
       },
       "", ADBC_STATUS_NOT_FOUND, "absent.toml"},
      {"relative path refused without the flag",
       [](const TempDir&) {
         return LoadOptions{.driver = "drivers/libx.so", .load_flags = kLoadFlagSearchEnv};
       },
       "", ADBC_STATUS_INVALID_ARGUMENT, "relative"},
      {"failing init keeps the driver's error",
       [=](const TempDir&) {
         // The symbol exists but its call fails, so the status expected is the driver's own and
         // not the loader's INTERNAL.
         return LoadOptions{.driver = lib, .entrypoint = "MockDriverInitFails"};
       },
       "", ADBC_STATUS_INVALID_STATE, "mock init refused"},
      {"empty driver text", [](const TempDir&) { return LoadOptions{.driver = ""}; }, "",
       ADBC_STATUS_INVALID_ARGUMENT, "empty"},
  };
}

// Each case gets a fresh folder and environment, so files written by one cannot satisfy another. A
// failed ASSERT leaves the whole test, so the cases after it do not run.
TEST(DriverLoadTest, ResolutionTable) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Must come before setup, which may set the variable itself; clearing it afterwards would wipe
    // out the case's value.
    ScopedEnv env("ADBC_DRIVER_PATH", "");
    ScopedEnv home("XDG_CONFIG_HOME", (dir.path() / "no-config").string());
    LoadOptions options = c.setup(dir);
    // Folders the case left unset point at paths that do not exist, keeping drivers installed on
    // the machine out of the result.
    if (!options.user_driver_dir) options.user_driver_dir = dir.path() / "no-user";
    if (!options.system_driver_dir) options.system_driver_dir = dir.path() / "no-system";
    auto driver = Driver::Load(options);
    if (c.entrypoint.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when driver holds a
      // value to dereference.
      ASSERT_FALSE(driver.has_value()) << "loaded through " << (*driver)->entrypoint();
      EXPECT_EQ(driver.error().status(), c.status) << driver.error().ToString();
      EXPECT_NE(driver.error().message().find(c.message_part), std::string::npos)
          << driver.error().message();
    } else {
      ASSERT_TRUE(driver.has_value()) << driver.error().ToString() << "\n"
                                      << DetailText(driver.error(), kDriverLoadTraceKey);
      EXPECT_EQ((*driver)->entrypoint(), c.entrypoint);
      EXPECT_EQ((*driver)->version(), ADBC_VERSION_1_1_0);
      // The library really was initialised through that symbol.
      auto database = Database::Open(*driver, {});
      ASSERT_TRUE(database.has_value()) << database.error().ToString();
      // The "?" turns a missing option into an ordinary mismatch.
      EXPECT_EQ(database->GetOption("mock.entrypoint").value_or("?"), c.entrypoint);
    }
  }
}

// None of the four folders is created, so the lookup runs through all of them and then tries the
// library name.
TEST(DriverLoadTest, FailedNameSearchReportsTrace) {
  TempDir dir;
  ScopedEnv env("ADBC_DRIVER_PATH", (dir.path() / "one").string() + ":" + (dir.path() / "two").string());
  auto driver = Driver::Load({.driver = "nosuchdriver",
                              .user_driver_dir = dir.path() / "user",
                              .system_driver_dir = dir.path() / "system"});
  ASSERT_FALSE(driver.has_value());
  EXPECT_EQ(driver.error().status(), ADBC_STATUS_INTERNAL);
  std::string trace = DetailText(driver.error(), kDriverLoadTraceKey);
  // Every folder in search order, then the library name.
  auto one = trace.find((dir.path() / "one" / "nosuchdriver.toml").string());
  auto two = trace.find((dir.path() / "two" / "nosuchdriver.toml").string());
  auto user = trace.find((dir.path() / "user" / "nosuchdriver.toml").string());
  auto system = trace.find((dir.path() / "system" / "nosuchdriver.toml").string());
  auto library = trace.find("libnosuchdriver.so");
  ASSERT_NE(one, std::string::npos) << trace;
  // A failed find gives npos, the largest value, so if two, user or system were missing, the
  // comparison with its successor would fail.
  EXPECT_LT(one, two);
  EXPECT_LT(two, user);
  EXPECT_LT(user, system);
  EXPECT_LT(system, library);
  // Five entries, four manifests and one library, are separated by four newlines with none at the
  // end.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 4) << trace;
  // The message itself names the folders, in search order, after the
  // loader's own text.
  const std::string folders = (dir.path() / "one").string() + ", " + (dir.path() / "two").string() +
                              ", " + (dir.path() / "user").string() + ", " +
                              (dir.path() / "system").string();
  // An exact match, so it also depends on the wording of the system's dynamic loader.
  EXPECT_EQ(driver.error().message(),
            "libnosuchdriver.so: cannot open shared object file: No such file or directory; no "
            "manifest nosuchdriver.toml in the folders searched: " +
                folders)
      << driver.error().message();
}

// The folder, a leading "lib" or "libadbc_driver_" and the extension are dropped; each remaining
// word is capitalised and set between AdbcDriver and Init.
TEST(DriverLoadTest, DefaultEntrypointRule) {
  EXPECT_EQ(DefaultEntrypoint("/usr/lib/libadbc_driver_sqlite.so"), "AdbcDriverSqliteInit");
  // The version after .so goes too, and the underscore splits flight_sql into FlightSql.
  EXPECT_EQ(DefaultEntrypoint("libadbc_driver_flight_sql.so.1.2"), "AdbcDriverFlightSqlInit");
  EXPECT_EQ(DefaultEntrypoint("libduckdb.so"), "AdbcDriverDuckdbInit");
  // No "lib" prefix is needed, and a hyphen separates words as an underscore does.
  EXPECT_EQ(DefaultEntrypoint("my-driver.so"), "AdbcDriverMyDriverInit");
}

}  // namespace
}  // namespace adbc
