#include <gtest/gtest.h>

#include "corvane_server/config/target_config.h"

namespace corvane_server {
namespace {

using corvane_protocol::JsonOptionValue;
using corvane_protocol::WireOption;

TEST(ClientOptionPolicy, ServerControlledKeysAlwaysRefused) {
  const std::vector<WireOption> server = {
      {"adbc.connection.autocommit", JsonOptionValue::String("true")}};
  const auto listed = config::ClientOptionPolicy::New(false, {"a", "adbc.connection.autocommit"}, server);
  EXPECT_TRUE(listed.Permits("a"));
  EXPECT_FALSE(listed.Permits("A"));  // byte-for-byte, no case folding
  EXPECT_FALSE(listed.Permits("b"));
  EXPECT_FALSE(listed.Permits("adbc.connection.autocommit"));
  EXPECT_TRUE(listed.IsServerControlled("adbc.connection.autocommit"));
  EXPECT_FALSE(listed.IsServerControlled("a"));

  const auto open = config::ClientOptionPolicy::New(true, {}, server);
  EXPECT_TRUE(open.Permits("anything"));
  EXPECT_FALSE(open.Permits("adbc.connection.autocommit"));
}

}  // namespace
}  // namespace corvane_server
