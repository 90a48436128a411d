// The value of a TOML integer, kept exactly.
//
// The TOML standard only promises the signed 64-bit range. This reader keeps
// every integer that fits in a signed 128-bit value exactly, whichever
// notation it was written in (decimal with sign and underscores, 0x, 0o, 0b),
// so that callers can accept the whole unsigned 64-bit range and tell
// 18446744073709551615 (fits) from 18446744073709551616 (does not fit in
// 64 bits) themselves.
//
// An integer whose value lies outside [-2^127, 2^127 - 1] is NOT a syntax
// fault: it is kept as an overflowed Integer that remembers only its sign.
// Every accessor below then answers "does not fit" (std::nullopt), so a
// caller that checks a range refuses it at the value's own offset, exactly as
// it refuses 2^64.
#pragma once

#include <cstdint>
#include <optional>

namespace toml {

__extension__ typedef __int128 Int128;

class Integer {
 public:
  // Zero.
  constexpr Integer() = default;
  // The exact value `value`.
  constexpr explicit Integer(Int128 value) : value_(value) {}

  // An integer too large in magnitude for 128 bits, with the given sign.
  static constexpr Integer Overflowed(bool negative) {
    Integer result;
    result.overflowed_ = true;
    result.negative_overflow_ = negative;
    return result;
  }

  // True when the value did not fit in a signed 128-bit integer.
  constexpr bool overflowed() const { return overflowed_; }
  // True for values below zero, overflowed ones included. -0 is zero.
  constexpr bool negative() const { return overflowed_ ? negative_overflow_ : value_ < 0; }

  // The exact value, or nullopt when it overflowed.
  constexpr std::optional<Int128> AsInt128() const {
    if (overflowed_) return std::nullopt;
    return value_;
  }
  // The value when it lies in [0, 2^64 - 1], else nullopt.
  constexpr std::optional<uint64_t> AsU64() const {
    if (overflowed_ || value_ < 0 || value_ > static_cast<Int128>(UINT64_MAX)) return std::nullopt;
    return static_cast<uint64_t>(value_);
  }
  // The value when it lies in [-2^63, 2^63 - 1], else nullopt.
  constexpr std::optional<int64_t> AsI64() const {
    if (overflowed_ || value_ < INT64_MIN || value_ > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(value_);
  }

  friend constexpr bool operator==(const Integer&, const Integer&) = default;

 private:
  Int128 value_ = 0;  // 0 when overflowed_
  bool overflowed_ = false;
  bool negative_overflow_ = false;  // meaningful only when overflowed_
};

}  // namespace toml
