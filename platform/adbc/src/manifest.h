// Reading driver manifests (the format is described in adbc/driver.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adbc/error.h"

namespace adbc::internal {

struct DriverManifest {
  std::string name;                       // may be empty
  std::filesystem::path library;          // absolute when the manifest gave a relative path
  std::optional<std::string> entrypoint;  // Driver.entrypoint
};

// Parses the text of the manifest at `path`. Errors have status
// ADBC_STATUS_INVALID_ARGUMENT and name the manifest's path.
Result<DriverManifest> ParseDriverManifest(std::string_view text, const std::filesystem::path& path);

// The key of Driver.shared tables for this machine: "linux_amd64", ...
std::string_view PlatformKey();

}  // namespace adbc::internal
