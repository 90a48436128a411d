// Little-endian integers in the plaintext of sealed tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tazu_rpc::little_endian {

template <typename T>
void Put(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The value at `at`; the caller has checked that sizeof(T) bytes are there.
template <typename T>
T Get(std::span<const uint8_t> bytes, size_t at) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | bytes[at + i]);
  return v;
}

}  // namespace tazu_rpc::little_endian
