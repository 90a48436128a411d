/*
 * Counts and copies bits in bitmaps at arbitrary bit offsets, and converts between 16-bit and
 * 32-bit floats by rearranging their bit fields.
 */
#include "arrow/bit_util.h"

#include <bit>
#include <cstring>

namespace arrow::bit_util {

// For offset 5 and length 80, bits 5 to 7 go singly, 8 to 71 as one word, 72 to 79 as a byte and
// 80 to 84 singly.
int64_t CountSetBits(const uint8_t* bits, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  // Leading bits up to a byte boundary, whole bytes, then trailing bits.
  while (i < end && (i & 7) != 0) count += GetBit(bits, i++);
  while (i + 64 <= end) {
    uint64_t word;
    // memcpy because the address may not be aligned for a 64-bit load; byte order does not affect
    // a popcount.
    std::memcpy(&word, bits + (i >> 3), sizeof word);
    count += std::popcount(word);
    i += 64;
  }
  while (i + 8 <= end) {
    count += std::popcount(static_cast<unsigned>(bits[i >> 3]));
    i += 8;
  }
  while (i < end) count += GetBit(bits, i++);
  return count;
}

// Goes bit by bit because the two offsets may differ within a byte.
void CopyBitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst, int64_t dst_offset) {
  for (int64_t k = 0; k < length; ++k) {
    SetBitTo(dst, dst_offset + k, GetBit(src, src_offset + k));
  }
}

// Exact for finite values: the exponent bias moves from 15 to 127, so 0x3c00 with exponent 15
// becomes 127, which is 1.0.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the implicit leading bit appears. For 0x0001 that takes ten steps, e ends at
      // 9 and the exponent is 103, giving 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ff) << 13;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  return std::bit_cast<float>(bits);
}

// Rounds to nearest, ties to even. Every NaN becomes the same quiet pattern apart from its sign.
uint16_t FloatToHalf(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff);
  uint32_t mantissa = bits & 0x7fffff;
  if (exponent == 0xff) return sign | 0x7c00 | (mantissa ? 0x200 : 0);  // inf / NaN
  int32_t e = exponent - 127 + 15;
  if (e >= 31) return sign | 0x7c00;  // overflow to infinity
  if (e <= 0) {
    // Below 2^-25, less than half the smallest subnormal, so rounding could only give zero.
    if (e < -10) return sign;  // underflow to zero
    mantissa |= 0x800000;
    const int shift = 14 - e;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // A carry out of the mantissa yields 0x400, which is correctly the smallest normal half.
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = static_cast<uint32_t>(e) << 10 | mantissa >> 13;
  const uint32_t rest = mantissa & 0x1fff;
  // 65520.0 gives 0x7bff with an exact tie; the odd value rounds up to 0x7c00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // may carry into inf: correct
  return static_cast<uint16_t>(sign | half);
}

}  // namespace arrow::bit_util
