// The pieces of one gather write as the iovec array a sendmsg or writev
// takes, and where the write stands after each short send: the loop every
// sender of several pieces runs, in one place.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tazu_rpc::wire {

class IoVectors {
 public:
  // Empty pieces are left out; the pieces must outlive the vectors.
  explicit IoVectors(std::span<const std::span<const uint8_t>> pieces) {
    if (pieces.size() > inline_.size()) {
      spilled_.resize(pieces.size());
      vectors_ = spilled_.data();
    }
    for (std::span<const uint8_t> piece : pieces) {
      if (!piece.empty()) vectors_[used_++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    }
  }
  IoVectors(const IoVectors&) = delete;
  IoVectors& operator=(const IoVectors&) = delete;

  bool done() const { return first_ >= used_; }
  // The vectors not yet sent, at most `limit` of them (IOV_MAX).
  iovec* next() { return vectors_ + first_; }
  size_t next_count(size_t limit) const { return std::min(used_ - first_, limit); }
  // `sent` bytes of the next vectors went out.
  void Advance(size_t sent) {
    while (sent > 0 && sent >= vectors_[first_].iov_len) {
      sent -= vectors_[first_].iov_len;
      ++first_;
    }
    if (sent > 0) {
      vectors_[first_].iov_base = static_cast<uint8_t*>(vectors_[first_].iov_base) + sent;
      vectors_[first_].iov_len -= sent;
    }
  }

 private:
  // Enough for the pieces of an answer's batch on the stack.
  std::array<iovec, 64> inline_;
  std::vector<iovec> spilled_;
  iovec* vectors_ = inline_.data();
  size_t used_ = 0;
  size_t first_ = 0;
};

}  // namespace tazu_rpc::wire
