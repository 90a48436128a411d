// Trimming and blank tests over Unicode White_Space.
//
// Credentials, claims and configured texts are trimmed with one character
// set everywhere, so that a value accepted in one place is never refused (or
// matched differently) in another: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, each
// recognised only in its UTF-8 encoding.
#pragma once

#include <string_view>

namespace tazu_rpc::auth {

// `text` without the White_Space characters at either end. The result is a
// view into `text`. Bytes that are not complete UTF-8 white space (a lone
// 0xC2, say) stop the trim and are kept.
std::string_view TrimWhiteSpace(std::string_view text);

// True when nothing is left of `text` after TrimWhiteSpace.
inline bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

}  // namespace tazu_rpc::auth
