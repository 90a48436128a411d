// The notice that a session's resources are gone, and the one trim it buys.
#include "corvane_server/runtime/released_memory.h"

#include <gtest/gtest.h>

#include <memory>

#include "corvane_server/session/resources.h"
#include "fake_backend.h"

namespace corvane_server::runtime {
namespace {

TEST(ReleasedMemory, ASessionsResourcesAreNotedWhenGoneAndTrimmedOnce) {
  (void)trim_released_memory();
  EXPECT_FALSE(trim_released_memory());
  {
    auto resources = std::make_shared<session::SessionResources>(
        std::make_unique<corvane_server::testing::FakeConnection>());
    auto job = resources;  // a job still holding them
    resources.reset();
    EXPECT_FALSE(trim_released_memory());
  }
  EXPECT_TRUE(trim_released_memory());
  EXPECT_FALSE(trim_released_memory());
}

}  // namespace
}  // namespace corvane_server::runtime
