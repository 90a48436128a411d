/*
 * Builds configuration values in memory and checks what the code under test decides from them,
 * with no server or driver running. One test asks a client option policy which keys a client may
 * set, and shows that a key the server sets itself is refused under both kinds of policy. The
 * other puts a single target named "t" into a config and compares the warnings about its reach
 * with an exact list. That list depends on the driver path, the database options and what is
 * already known about the target's driver.
 */
#include <gtest/gtest.h>

#include "corvane_server/config/target_config.h"
#include "corvane_server/config/target_reach.h"

namespace corvane_server {
namespace {

using corvane_protocol::JsonOptionValue;
using corvane_protocol::WireOption;

TEST(ClientOptionPolicy, ServerControlledKeysAlwaysRefused) {
  const std::vector<WireOption> server = {
      {"adbc.connection.autocommit", JsonOptionValue::String("true")}};
  // The server's own key is also on the allow list here, so its refusal below shows that server
  // control outranks the listing.
  const auto listed = config::ClientOptionPolicy::New(false, {"a", "adbc.connection.autocommit"}, server);
  EXPECT_TRUE(listed.Permits("a"));
  EXPECT_FALSE(listed.Permits("A"));  // byte-for-byte, no case folding
  EXPECT_FALSE(listed.Permits("b"));
  EXPECT_FALSE(listed.Permits("adbc.connection.autocommit"));
  EXPECT_TRUE(listed.IsServerControlled("adbc.connection.autocommit"));
  EXPECT_FALSE(listed.IsServerControlled("a"));

  // With the first argument true, an empty list no longer restricts the client: a key named
  // nowhere passes, and only the server's key is still refused.
  const auto open = config::ClientOptionPolicy::New(true, {}, server);
  EXPECT_TRUE(open.Permits("anything"));
  EXPECT_FALSE(open.Permits("adbc.connection.autocommit"));
}

// A DuckDB target is warned of for each of DuckDB's confinements it leaves
// out; what is DuckDB is what its driver said, or else its name.
TEST(TargetReach, EachMissingConfinementOfADuckDbTargetIsWarnedOf) {
  const auto text = [](const char* key, const char* value) {
    return WireOption{key, JsonOptionValue::String(value)};
  };
  // The cases below pick these by index, so the order matters: 0 is external access, 1 the lock, 2
  // threads, 3 memory. The upper-case TRUE must count as true.
  const std::vector<WireOption> confined = {text("enable_external_access", "false"),
                                            text("lock_configuration", "TRUE"),
                                            text("threads", "4"), text("memory_limit", "1GB")};
  const std::string external =
      "a DuckDB target's SQL reads and writes any file the server can; set its "
      "database option enable_external_access to false to confine it to its database";
  const std::string lock =
      "a DuckDB target's clients change its settings for every session of it (SET "
      "threads, memory_limit, enable_profiling); set its database option "
      "lock_configuration to true";
  const std::string threads =
      "a DuckDB target's queries take a thread for every core of the machine; set "
      "its database option threads to bound them";
  const std::string memory =
      "a DuckDB target's queries take up to 80% of the machine's memory; set its "
      "database option memory_limit to bound them";
  struct Case {
    const char* name;
    std::string driver;
    std::vector<WireOption> options;
    // Keyed by target name. An entry settles whether the target is DuckDB and overrides the
    // driver's file name; with no entry the name decides.
    config::DuckDbTargets known;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"confined", "libduckdb.so", confined, {}, {}},
      {"nothing set", "/opt/libduckdb.so", {}, {}, {external, lock, threads, memory}},
      {"external access on",
       "libduckdb.so",
       {text("enable_external_access", "true"), confined[1], confined[2], confined[3]},
       {},
       {external}},
      {"max_memory and worker_threads bound too",
       "libduckdb.so",
       {confined[0], confined[1], text("worker_threads", "2"), text("max_memory", "1GB")},
       {},
       {}},
      {"a manifest of another name, DuckDB by its driver",
       "/etc/adbc/analytics.toml",
       {confined[0], confined[2], confined[3]},
       {{"t", true}},
       {lock}},
      {"a manifest of another name, not yet asked", "/etc/adbc/analytics.toml", {}, {}, {}},
      {"named duckdb, another driver by what it said", "libduckdb_compat.so", {}, {{"t", false}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config::TargetConfig target;
    target.driver = c.driver;
    target.database_options = c.options;
    config.targets.emplace("t", target);
    std::vector<std::string> warned;
    for (const config::TargetReachWarning& warning : config::target_reach_warnings(config, c.known)) {
      EXPECT_EQ(warning.target, "t");
      warned.push_back(warning.message);
    }
    // Whole vectors are compared, so a missing, extra or reordered warning fails the case.
    EXPECT_EQ(warned, c.warnings);
  }
}

}  // namespace
}  // namespace corvane_server
