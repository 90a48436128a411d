// Reading the small secret files of the command line (the bearer-token file
// of `serve sqlite`, an identity key file): a regular file, not a symbolic
// link, without permission bits for group or others, of bounded size.
//
// The type is checked on the path without following a link, and again, with
// the mode, on the descriptor opened with O_NOFOLLOW, so a path swapped
// between the two checks is never followed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane_server/cli/resolved_command.h"

namespace corvane_server::cli {

struct SecretFileMessages {
  std::string_view not_regular;
  std::string_view accessible_to_others;
  std::string_view too_large;
};

// The whole content (at most `max_bytes`). The caller wipes it when done.
// A file refused for its mode is still read into `refused_content` when one
// is given (at most `max_bytes`, empty when it cannot be read), so that the
// refusal may also say what the file holds; the caller wipes that too.
std::expected<std::string, CliError> ReadSecretFile(const std::filesystem::path& path, size_t max_bytes,
                                                    const SecretFileMessages& messages,
                                                    std::string* refused_content = nullptr);

// The operating system's error of errno value `code`, unchanged, about
// `path` as the user gave it.
CliError OsError(int code, const std::filesystem::path& path);

// Lowercase hex of `bytes`.
std::string LowerHex(const uint8_t* bytes, size_t size);

}  // namespace corvane_server::cli
