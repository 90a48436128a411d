// Bit and byte helpers for reading and writing Arrow buffers.
//
// Buffers coming from IPC bodies or foreign C-ABI arrays may be aligned to
// 8 bytes only (or not at all): multi-byte values are always loaded and
// stored with memcpy, never through a cast pointer.
#pragma once

#include <cstdint>
#include <cstring>

namespace arrow::bit_util {

// Bytes that hold `bits` bits (bits >= 0); exact for every length up to
// INT64_MAX, where (bits + 7) / 8 would overflow.
inline int64_t BytesForBits(int64_t bits) { return (bits >> 3) + ((bits & 7) != 0); }

// Bit i of an LSB-first bitmap.
inline bool GetBit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void SetBit(uint8_t* bits, int64_t i) {
  bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
inline void ClearBit(uint8_t* bits, int64_t i) {
  bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
}
inline void SetBitTo(uint8_t* bits, int64_t i, bool value) {
  if (value)
    SetBit(bits, i);
  else
    ClearBit(bits, i);
}

// Number of set bits in [offset, offset + length) of a bitmap.
int64_t CountSetBits(const uint8_t* bits, int64_t offset, int64_t length);

// Copies `length` bits from src starting at src_offset to dst starting at
// dst_offset (the destination bytes must exist).
void CopyBitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst, int64_t dst_offset);

// IEEE 754 half precision <-> single precision (round to nearest even;
// overflow becomes infinity, NaN stays NaN).
float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);

// The i-th value of type T in a possibly misaligned array of T.
template <typename T>
inline T LoadUnaligned(const uint8_t* base, int64_t i) {
  T value;
  std::memcpy(&value, base + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return value;
}
template <typename T>
inline void StoreUnaligned(uint8_t* base, int64_t i, T value) {
  std::memcpy(base + i * static_cast<int64_t>(sizeof(T)), &value, sizeof(T));
}

}  // namespace arrow::bit_util
