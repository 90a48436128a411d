// Writing whole byte strings to a file descriptor.
#pragma once

#include <expected>
#include <string_view>

namespace corvane_server::io {

// Writes every byte of `bytes` to `fd`, repeating short writes and writes
// interrupted by a signal. The errno value of the first failed write, or
// EIO for a write that accepted nothing.
std::expected<void, int> WriteAll(int fd, std::string_view bytes);

}  // namespace corvane_server::io
