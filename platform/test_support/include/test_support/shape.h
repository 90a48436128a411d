// Text against a shape: literal text in which each '#' stands for a run of
// one or more decimal digits. The tests read the numbers that vary in
// messages and log lines this way; std::regex would do, but GCC's sanitized
// build reports its instantiations as maybe-uninitialized.
//
//   FitShape("limit exceeded (1234 bytes)", "limit exceeded (# bytes)")  // {1234}
//   FindShape(log, "listening on 127.0.0.1:#\n")  // the first such line's port
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace test_support {

namespace shape_detail {

// Whether `shape` fits all of `text` (`whole`) or a start of it, each
// '#''s number appended to `numbers`. A run of digits too long for a
// uint64_t fits no '#'.
inline bool Fits(std::string_view text, std::string_view shape, bool whole,
                 std::vector<uint64_t>& numbers) {
  if (shape.empty()) return !whole || text.empty();
  if (shape.front() != '#') {
    return !text.empty() && text.front() == shape.front() &&
           Fits(text.substr(1), shape.substr(1), whole, numbers);
  }
  size_t run = 0;
  while (run < text.size() && text[run] >= '0' && text[run] <= '9') ++run;
  // The longest run first, then shorter ones when what follows the '#' is
  // itself a digit.
  for (; run > 0; --run) {
    uint64_t value = 0;
    if (std::from_chars(text.data(), text.data() + run, value).ec != std::errc()) continue;
    numbers.push_back(value);
    if (Fits(text.substr(run), shape.substr(1), whole, numbers)) return true;
    numbers.pop_back();
  }
  return false;
}

}  // namespace shape_detail

// The numbers of the '#'s, in order, when all of `text` fits `shape`.
inline std::optional<std::vector<uint64_t>> FitShape(std::string_view text, std::string_view shape) {
  std::vector<uint64_t> numbers;
  if (!shape_detail::Fits(text, shape, true, numbers)) return std::nullopt;
  return numbers;
}

// The same for the first part of `text` that fits.
inline std::optional<std::vector<uint64_t>> FindShape(std::string_view text, std::string_view shape) {
  for (size_t start = 0; start <= text.size(); ++start) {
    std::vector<uint64_t> numbers;
    if (shape_detail::Fits(text.substr(start), shape, false, numbers)) return numbers;
  }
  return std::nullopt;
}

// Whether `text` is `size` characters, each one of `allowed`.
inline bool OnlyOf(std::string_view text, size_t size, std::string_view allowed) {
  return text.size() == size && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace test_support
