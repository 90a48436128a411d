#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "crypto/random_block.h"

namespace tazu_rpc::crypto {
namespace {

using Draw = std::array<uint8_t, 16>;

Draw Take() {
  Draw draw;
  FillRandom(draw);
  return draw;
}

// Draws across several refills of a thread's block, and on two threads at
// once, never repeat.
TEST(RandomBlock, DrawsNeverRepeatAcrossRefillsAndThreads) {
  std::vector<Draw> first, second;
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) second.push_back(Take());
  });
  for (int i = 0; i < 1000; ++i) first.push_back(Take());
  other.join();
  std::set<Draw> seen(first.begin(), first.end());
  seen.insert(second.begin(), second.end());
  EXPECT_EQ(seen.size(), 2000u);
}

// A forked child holds a copy of its parent's block: it must not hand out
// the bytes the parent hands out next.
TEST(RandomBlock, ForkedChildDoesNotReuseTheParentsBlock) {
  (void)Take();  // the block is filled and partly used
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Draw draw = Take();
    const bool written = ::write(pipe_fds[1], draw.data(), draw.size()) ==
                         static_cast<ssize_t>(draw.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const Draw parent = Take();
  Draw from_child{};
  EXPECT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()),
            static_cast<ssize_t>(from_child.size()));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, from_child);
}

}  // namespace
}  // namespace tazu_rpc::crypto
