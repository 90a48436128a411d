// What a configuration hands on at start-up: the object-storage credentials
// (read from the environment when asked) and the target authorizer, the
// latter exercised through the session manager's real open on SQLite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/config/config.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/session/manager.h"
#include "driver_paths.h"

namespace corvane_server::config {
namespace {

using namespace std::chrono_literals;

// Sets or unsets a variable for the scope; restores it afterwards.
class ScopedEnv {
 public:
  // The name is kept as a pointer and must outlive the object, as string literals do. An absent
  // value unsets the variable, while an empty string sets it to nothing; the credential rows need
  // both cases.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again and not left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty if the variable was unset at construction, which the destructor tells apart from a
  // variable set to an empty string.
  std::optional<std::string> old_;
};

const std::string kNeedId =
    "external_storage needs credentials: set them in the configuration or AWS_ACCESS_KEY_ID";
const std::string kNeedSecret =
    "external_storage needs credentials: set them in the configuration or AWS_SECRET_ACCESS_KEY";

TEST(StorageCredentials, ConfigurationThenEnvironment) {
  using Opt = std::optional<std::string>;
  struct Row {
    const char* name;
    // In the rows {} means not given and "" means given but empty. The difference matters: a
    // configured value that is empty is an error and does not fall back to the environment.
    Opt configured_id, configured_secret, env_id, env_secret;
    std::string expected_id, expected_secret, error;
  };
  // The id is settled before the secret, so a row that lacks both reports the id. Each value is
  // looked up on its own, and one may come from the configuration and the other from the
  // environment.
  const Row rows[] = {
      {"both configured", "cid", "csecret", "eid", "esecret", "cid", "csecret", ""},
      {"both from the environment", {}, {}, "eid", "esecret", "eid", "esecret", ""},
      {"id configured, secret from the environment", "cid", {}, {}, "esecret", "cid", "esecret", ""},
      {"id from the environment, secret configured", {}, "csecret", "eid", {}, "eid", "csecret", ""},
      {"nothing anywhere names the id", {}, {}, {}, {}, "", "", kNeedId},
      {"id missing whatever the secret", {}, "csecret", {}, "esecret", "", "", kNeedId},
      {"empty configured id does not read the environment", "", "csecret", "eid", {}, "", "", kNeedId},
      {"empty id variable", {}, "csecret", "", {}, "", "", kNeedId},
      {"secret variable unset", "cid", {}, {}, {}, "", "", kNeedSecret},
      {"secret variable empty", "cid", {}, {}, "", "", "", kNeedSecret},
      {"empty configured secret does not read the environment", "cid", "", {}, "esecret", "", "", kNeedSecret},
      {"secret variable not UTF-8", "cid", {}, {}, "\xFF\xFE", "", "", kNeedSecret},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both variables are set or cleared for each row and restored at the end of the round, so
    // credentials in the tester's own environment cannot change the outcome.
    ScopedEnv id("AWS_ACCESS_KEY_ID", row.env_id);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", row.env_secret);
    ExternalStorageConfig storage{.endpoint = "https://s3.example", .bucket = "b"};
    storage.access_key_id = row.configured_id;
    storage.secret_access_key = row.configured_secret;
    auto credentials = storage.credentials();
    if (row.error.empty()) {
      ASSERT_TRUE(credentials.has_value()) << credentials.error();
      EXPECT_EQ(credentials->access_key_id, row.expected_id);
      EXPECT_EQ(credentials->secret_access_key, row.expected_secret);
    } else {
      ASSERT_FALSE(credentials.has_value());
      EXPECT_EQ(credentials.error(), row.error);
    }
  }
}

TEST(StorageCredentials, ReadWhenCalledNotWhenLoaded) {
  auto config = Config::from_toml(
      "[server]\nrequire_authentication = false\n[targets.main]\ndriver = \"d\"\n"
      "[external_storage]\nendpoint = \"https://s3.example\"\nbucket = \"b\"\n");
  // Loading succeeds with no credentials configured, whatever the environment holds.
  ASSERT_TRUE(config.has_value()) << config.error().ToString();
  {
    // Clearing the id is enough for this error, since the secret is looked at later.
    ScopedEnv id("AWS_ACCESS_KEY_ID", std::nullopt);
    EXPECT_EQ(config->external_storage->credentials().error(), kNeedId);
  }
  ScopedEnv id("AWS_ACCESS_KEY_ID", "later");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "s3cr3t");
  // The same configuration object now finds the values, so the failed call before it stored no
  // result.
  auto credentials = config->external_storage->credentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->access_key_id, "later");
}

TEST(StorageRules, EndpointAndValues) {
  struct Row {
    const char* name;
    // Applied to a configuration that is valid by itself, so each row changes just what it is
    // about.
    std::function<void(ExternalStorageConfig&)> change;
    std::string error;
  };
  const std::string kUrl = "external_storage.endpoint must be an absolute http(s) URL";
  const std::string kQuery = "external_storage.endpoint must not have a query or fragment";
  const std::string kTtl = "external_storage.url_ttl_seconds must be between 1 and 604800";
  const std::string kSizes = "external_storage.threshold_bytes and max_upload_bytes must be positive";
  // The rows that break two rules fix the order of the checks: endpoint, bucket, region, lifetime,
  // sizes. A bare "?" or "#" at the end is refused even with nothing behind it. The longest
  // lifetime, 604800 seconds, is seven days. A threshold above the upload limit is allowed.
  const Row rows[] = {
      {"defaults", [](auto&) {}, ""},
      {"upper-case scheme", [](auto& s) { s.endpoint = "HTTP://minio:9000"; }, ""},
      {"path, no query", [](auto& s) { s.endpoint = "https://h/base/path"; }, ""},
      {"ftp", [](auto& s) { s.endpoint = "ftp://h"; }, kUrl},
      {"relative", [](auto& s) { s.endpoint = "/bucket"; }, kUrl},
      {"unparseable", [](auto& s) { s.endpoint = "http://[::1"; }, kUrl},
      {"no host", [](auto& s) { s.endpoint = "https://"; }, kUrl},
      {"file", [](auto& s) { s.endpoint = "file:///tmp"; }, kUrl},
      {"trailing ?", [](auto& s) { s.endpoint = "https://h/?"; }, kQuery},
      {"trailing #", [](auto& s) { s.endpoint = "https://h/#"; }, kQuery},
      {"query", [](auto& s) { s.endpoint = "https://h/?x=1"; }, kQuery},
      {"url beats bucket",
       [](auto& s) {
         s.endpoint = "h";
         s.bucket = "";
       },
       kUrl},
      {"blank bucket", [](auto& s) { s.bucket = "   "; }, "external_storage.bucket must not be empty"},
      {"blank region", [](auto& s) { s.region = "\t"; }, "external_storage.region must not be empty"},
      {"bucket beats region",
       [](auto& s) {
         s.bucket = "";
         s.region = "";
       },
       "external_storage.bucket must not be empty"},
      {"ttl 0", [](auto& s) { s.url_ttl_seconds = 0; }, kTtl},
      {"ttl 1", [](auto& s) { s.url_ttl_seconds = 1; }, ""},
      {"ttl 604800", [](auto& s) { s.url_ttl_seconds = 604800; }, ""},
      {"ttl 604801", [](auto& s) { s.url_ttl_seconds = 604801; }, kTtl},
      {"region beats ttl",
       [](auto& s) {
         s.region = "";
         s.url_ttl_seconds = 0;
       },
       "external_storage.region must not be empty"},
      {"threshold 0", [](auto& s) { s.threshold_bytes = 0; }, kSizes},
      {"upload 0", [](auto& s) { s.max_upload_bytes = 0; }, kSizes},
      {"threshold above upload",
       [](auto& s) {
         s.threshold_bytes = 10;
         s.max_upload_bytes = 1;
       },
       ""},
      {"ttl beats sizes",
       [](auto& s) {
         s.url_ttl_seconds = 0;
         s.threshold_bytes = 0;
       },
       kTtl},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fields not named here keep their defaults, which the first row shows to be valid.
    ExternalStorageConfig storage{.endpoint = "https://s3.example.com", .bucket = "b"};
    row.change(storage);
    auto valid = storage.validate();
    if (row.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), row.error);
    }
  }
}

// A configuration with two SQLite targets and the given permissions table.
Config Load(const std::string& permissions, bool require_authentication) {
  const std::string driver = testing::SqliteDriverPath();
  std::string text = "[server]\nrequire_authentication = " +
                     std::string(require_authentication ? "true" : "false") + "\n";
  // Without authentication the table is left out, and the sessions of such a row are opened
  // anonymously.
  if (require_authentication) text += "[auth.static_bearer_tokens]\nsecret-token = \"alice\"\n";
  // The permission lines must directly follow their table header, because in TOML a key belongs to
  // the latest header above it.
  text += "[auth.target_permissions]\n" + permissions + "\n[targets.main]\ndriver = \"" + driver +
          "\"\n[targets.other]\ndriver = \"" + driver + "\"\n";
  auto config = Config::from_toml(text);
  EXPECT_TRUE(config.has_value()) << config.error().ToString();
  // If loading failed, the failure is already recorded, and an empty configuration lets the caller
  // go on.
  return config ? std::move(*config) : Config{};
}

TEST(TargetAuthorizer, DecisionsThroughSessionOpen) {
  struct Row {
    const char* name;
    std::string permissions;  // lines of the auth.target_permissions table
    bool authenticated;       // alice of example.org, or anonymous
    std::string target;
    bool allowed;
  };
  const Row rows[] = {
      {"no permissions: anonymous anywhere", "", false, "other", true},
      {"single principal", "alice = [\"main\"]", true, "main", true},
      {"single principal, other target", "alice = [\"main\"]", true, "other", false},
      {"single principal refuses others", "bob = [\"main\", \"other\"]", true, "main", false},
      {"star with other names", "alice = [\"main\", \"*\"]", true, "other", true},
      {"repeated name", "alice = [\"other\", \"other\"]", true, "other", true},
      {"anonymous refused without an entry", "alice = [\"*\"]", false, "main", false},
      {"anonymous entry", "anonymous = [\"other\"]", false, "other", true},
      {"anonymous entry, other target", "anonymous = [\"other\"]", false, "main", false},
      {"full principal key", "\"example.org\\u0000alice\" = [\"main\"]", true, "main", true},
      {"bare subject tried first", "alice = [\"other\"]\n\"example.org\\u0000alice\" = [\"main\"]",
       true, "main", false},
      {"case-sensitive principal", "Alice = [\"*\"]", true, "main", false},
  };
  // Taken before any session exists, so the wait at the end can tell threads of this test from
  // those already running.
  const size_t baseline = runtime::live_detached_threads();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = Load(row.permissions, row.authenticated);
    // With no permissions there is no authorizer at all, and the anonymous row may then open any
    // target.
    EXPECT_EQ(config.target_authorizer().has_value(), !row.permissions.empty());
    auto manager = session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(),
        std::make_shared<const session::TargetMap>(config.targets), 3600s,
        config.server.require_authentication, session::SessionLimits{}, config.target_authorizer(), 30s);
    // An anonymous caller has an empty subject; permissions refer to it by the name anonymous.
    auto principal =
        manager->principal(row.authenticated, "example.org", row.authenticated ? "alice" : "");
    ASSERT_TRUE(principal.has_value());
    auto opened = manager->open_on_transport(*principal, row.target, {}, {}, std::nullopt);
    EXPECT_EQ(opened.has_value(), row.allowed) << (opened ? *opened : opened.error().message());
    if (!opened) {
      // The status separates a refusal by the authorizer from other reasons for a failed open,
      // such as a driver that does not load.
      EXPECT_EQ(opened.error().status(), ADBC_STATUS_UNAUTHORIZED);
    }
    (void)manager->close_all();
  }
  // After each manager was told to close its sessions, the count must be back at the starting
  // value within ten seconds, or threads have been left running.
  EXPECT_TRUE(runtime::wait_for_detached_threads(baseline, 10s));
}

}  // namespace
}  // namespace corvane_server::config
