// Texts that must not be blank: blank means nothing is left once characters
// with the Unicode White_Space property are removed from both ends
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Expects UTF-8; a byte that does not start
// a white-space character ends the trimming.
#pragma once

#include <string_view>

namespace corvane_server::config {

std::string_view TrimWhiteSpace(std::string_view text);
inline bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

}  // namespace corvane_server::config
