// Random bytes for identifiers, drawn from a per-thread block that is filled
// from the OS random source.
//
// Asking the OS for every identifier costs a system call each time, and a
// result id or an HTTP call id is drawn on every call. The block holds the
// same OS bytes, only fetched a few kilobytes at a time: what one caller
// takes is wiped from the block, no two callers ever get the same bytes, and
// a forked child never reuses bytes its parent had fetched (its thread's
// block is thrown away on the first draw after the fork).
#pragma once

#include <cstdint>
#include <span>

namespace tazu_rpc::crypto {

// Fills `out` with bytes of the OS random source. Large requests go to the
// OS directly.
void FillRandom(std::span<uint8_t> out);

}  // namespace tazu_rpc::crypto
