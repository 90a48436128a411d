// Reading small secret files from a file descriptor.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvane_server::io {

// Reads `fd` to its end, but never more than `max_bytes` + 1 bytes: a
// result longer than `max_bytes` says the file is too large without reading
// a large (or endless) one whole. Reads interrupted by a signal are
// repeated. On a failed read the bytes read so far are wiped and its errno
// value returned. The caller wipes the content when done.
std::expected<std::string, int> ReadSecretBytes(int fd, size_t max_bytes);

}  // namespace corvane_server::io
