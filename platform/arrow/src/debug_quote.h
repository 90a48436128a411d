// Internal: double-quoted text for debug renderings of this layer.
#pragma once

#include <string>
#include <string_view>

namespace arrow::internal {

// `text` in double quotes; quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view text);

}  // namespace arrow::internal
