// Values of ADBC options: a string, bytes, a 64-bit integer or a double.
// Each kind goes through its own ADBC setter (SetOption, SetOptionBytes,
// SetOptionInt, SetOptionDouble); the key is passed to the driver as is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace adbc {

using OptionValue = std::variant<std::string, std::vector<uint8_t>, int64_t, double>;

// One option: its key and its value.
using Option = std::pair<std::string, OptionValue>;

}  // namespace adbc
