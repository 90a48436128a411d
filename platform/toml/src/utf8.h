// UTF-8 validation of a whole document.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace toml::internal {

// The offset of the first byte of the first ill-formed sequence in `text`
// (overlong forms, surrogates, code points above U+10FFFF, stray or missing
// continuation bytes), or nullopt when all of `text` is well-formed UTF-8.
std::optional<size_t> FirstInvalidUtf8(std::string_view text);

}  // namespace toml::internal
