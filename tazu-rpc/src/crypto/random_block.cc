#include "crypto/random_block.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "tazu_rpc/crypto/sodium.h"

namespace tazu_rpc::crypto {
namespace {

constexpr size_t kBlockBytes = 4096;
// Requests above this share of a block are not worth buffering.
constexpr size_t kLargestBuffered = kBlockBytes / 8;

// Counts forks, so that a child's block (a copy of the parent's) is refilled
// before its first draw.
std::atomic<uint64_t> fork_generation{0};

void AfterForkInChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Block {
  uint8_t bytes[kBlockBytes];
  size_t used = kBlockBytes;  // empty until the first fill
  uint64_t generation = 0;
  ~Block() { sodium_memzero(bytes, sizeof bytes); }
};

void Prepare() {
  static const bool ready = [] {
    EnsureSodium();
    (void)pthread_atfork(nullptr, nullptr, AfterForkInChild);
    return true;
  }();
  (void)ready;
}

}  // namespace

void FillRandom(std::span<uint8_t> out) {
  Prepare();
  if (out.size() > kLargestBuffered) {
    randombytes_buf(out.data(), out.size());
    return;
  }
  // Made on a thread's first draw, so that threads that never draw hold no
  // block.
  thread_local std::unique_ptr<Block> block;
  if (!block) block = std::make_unique<Block>();
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (block->generation != generation || kBlockBytes - block->used < out.size()) {
    randombytes_buf(block->bytes, kBlockBytes);
    block->used = 0;
    block->generation = generation;
  }
  uint8_t* taken = block->bytes + block->used;
  std::memcpy(out.data(), taken, out.size());
  sodium_memzero(taken, out.size());
  block->used += out.size();
}

}  // namespace tazu_rpc::crypto
