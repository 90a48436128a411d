/*
 * Turns manifest text into a DriverManifest, or into an invalid-argument error that names the
 * manifest's path. Checks run in order and the first failure ends the parse, so a returned
 * manifest has a non-empty library path without NUL bytes. The library comes from a plain string
 * or from a per-platform table looked up with PlatformKey, and both routes meet in the same final
 * checks. Keys it does not look up, such as version, are ignored.
 */
#include "manifest.h"

#include "toml/parse.h"

namespace adbc::internal {

std::string_view PlatformKey() {
#if defined(__x86_64__)
  return "linux_amd64";
#elif defined(__aarch64__)
  return "linux_arm64";
#elif defined(__i386__)
  return "linux_x86";
#else
  return "linux_unknown";
#endif
}

namespace {

std::unexpected<Error> Bad(const std::filesystem::path& path, const std::string& problem) {
  return Fail(ADBC_STATUS_INVALID_ARGUMENT, "driver manifest " + path.string() + " " + problem);
}

}  // namespace

Result<DriverManifest> ParseDriverManifest(std::string_view text, const std::filesystem::path& path) {
  auto document = toml::Parse(text);
  if (!document) {
    return Bad(path, "is not valid TOML (at byte " + std::to_string(document.error().offset) +
                         ": " + document.error().description + ")");
  }
  const toml::Table& root = document->root();
  DriverManifest manifest;
  if (const toml::Value* name = root.Find("name")) {
    if (name->AsString() == nullptr) return Bad(path, "has a name that is not a string");
    manifest.name = *name->AsString();
  }
  const toml::Value* driver_value = root.Find("Driver");
  const toml::Table* driver = driver_value != nullptr ? driver_value->AsTable() : nullptr;
  if (driver == nullptr) return Bad(path, "has no [Driver] table");
  if (const toml::Value* entry = driver->Find("entrypoint")) {
    if (entry->AsString() == nullptr || entry->AsString()->empty())
      return Bad(path, "has a Driver.entrypoint that is not a non-empty string");
    manifest.entrypoint = *entry->AsString();
  }
  const toml::Value* shared = driver->Find("shared");
  if (shared == nullptr) return Bad(path, "names no driver library (Driver.shared)");
  const std::string* library = shared->AsString();
  if (const toml::Table* per_platform = shared->AsTable()) {
    const toml::Value* entry = per_platform->Find(PlatformKey());
    if (entry == nullptr)
      return Bad(path, "names no driver library for " + std::string(PlatformKey()) +
                           " (Driver.shared." + std::string(PlatformKey()) + ")");
    // Null when the entry is not a string; the check below reports that together with an empty
    // string.
    library = entry->AsString();
  }
  if (library == nullptr || library->empty())
    return Bad(path, "has a Driver.shared that is not a non-empty string");
  // A TOML string can hold a NUL, which would cut the path short once used as a C string.
  if (library->find('\0') != std::string::npos)
    return Bad(path, "has a Driver.shared containing a NUL byte");
  std::filesystem::path library_path(*library);
  // With the manifest at /etc/m.toml, "./lib/x.so" becomes /etc/./lib/x.so, while "libx.so" has no
  // slash and stays a bare name.
  if (library_path.is_relative() && library->find('/') != std::string::npos)
    library_path = path.parent_path() / library_path;
  manifest.library = library_path;
  return manifest;
}

}  // namespace adbc::internal
