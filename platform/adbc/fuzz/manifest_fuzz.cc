// Fuzz target: driver manifests. Any text parses or fails cleanly, and the
// answer is checked against the TOML document the text holds:
//   - the verdict does not depend on where the manifest sits, and a refusal
//     under two paths differs only in the path it names;
//   - a refusal is an invalid-argument error naming the manifest and a cause
//     that holds in the document (or the TOML fault itself, offset and all);
//   - an accepted manifest gives the name, entry point and library the
//     document gives, a relative library path taken from the manifest's
//     folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "manifest.h"
#include "toml/parse.h"

namespace {

using adbc::internal::DriverManifest;
using adbc::internal::ParseDriverManifest;
using adbc::internal::PlatformKey;

constexpr std::string_view kHere = "/fuzz/driver.toml";
constexpr std::string_view kThere = "/elsewhere/deeper/other.toml";

// What the document says, read directly.
struct Claims {
  const toml::Value* name = nullptr;
  const toml::Table* driver = nullptr;
  const toml::Value* entrypoint = nullptr;
  const toml::Value* shared = nullptr;
  const toml::Table* per_platform = nullptr;
  const toml::Value* library = nullptr;  // shared, or its entry for this platform
};

Claims Read(const toml::Document& document) {
  Claims c;
  c.name = document.root().Find("name");
  if (const toml::Value* driver = document.root().Find("Driver")) c.driver = driver->AsTable();
  if (c.driver == nullptr) return c;
  c.entrypoint = c.driver->Find("entrypoint");
  c.shared = c.driver->Find("shared");
  if (c.shared == nullptr) return c;
  c.per_platform = c.shared->AsTable();
  c.library = c.per_platform != nullptr ? c.per_platform->Find(PlatformKey()) : c.shared;
  return c;
}

bool NonEmptyString(const toml::Value* value) {
  return value != nullptr && value->AsString() != nullptr && !value->AsString()->empty();
}

// Whether `cause` (the refusal's text after the path) is true of the text.
bool Holds(std::string_view cause, std::string_view text) {
  auto document = toml::Parse(text);
  if (!document) {
    return cause == "is not valid TOML (at byte " + std::to_string(document.error().offset) + ": " +
                        document.error().description + ")";
  }
  const Claims c = Read(*document);
  const std::string key(PlatformKey());
  if (cause == "has a name that is not a string")
    return c.name != nullptr && c.name->AsString() == nullptr;
  if (cause == "has no [Driver] table") return c.driver == nullptr;
  if (cause == "has a Driver.entrypoint that is not a non-empty string")
    return c.entrypoint != nullptr && !NonEmptyString(c.entrypoint);
  if (cause == "names no driver library (Driver.shared)") return c.driver && !c.shared;
  if (cause == "names no driver library for " + key + " (Driver.shared." + key + ")")
    return c.per_platform != nullptr && c.library == nullptr;
  if (cause == "has a Driver.shared that is not a non-empty string")
    return c.library != nullptr && !NonEmptyString(c.library);
  if (cause == "has a Driver.shared containing a NUL byte")
    return NonEmptyString(c.library) && c.library->AsString()->find('\0') != std::string::npos;
  return false;
}

// Whether `manifest`, read from `path`, says what the document says.
bool Faithful(const DriverManifest& manifest, std::string_view path, std::string_view text) {
  auto document = toml::Parse(text);
  if (!document) return false;
  const Claims c = Read(*document);
  if (c.name != nullptr ? c.name->AsString() == nullptr || manifest.name != *c.name->AsString()
                        : !manifest.name.empty())
    return false;
  if (c.entrypoint != nullptr
          ? !NonEmptyString(c.entrypoint) || manifest.entrypoint != *c.entrypoint->AsString()
          : manifest.entrypoint.has_value())
    return false;
  if (!NonEmptyString(c.library)) return false;
  const std::string& library = *c.library->AsString();
  if (library.find('\0') != std::string::npos) return false;
  // A bare file name is left for the loader's search; a relative path with
  // a folder in it is taken from the manifest's folder.
  const bool from_folder = library.front() != '/' && library.find('/') != std::string::npos;
  const std::filesystem::path expected = from_folder ? std::filesystem::path(path).parent_path() / library
                                                     : std::filesystem::path(library);
  return manifest.library == expected;
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto here = ParseDriverManifest(text, kHere);
  const auto there = ParseDriverManifest(text, kThere);
  if (here.has_value() != there.has_value()) std::abort();
  if (here) {
    if (!Faithful(*here, kHere, text) || !Faithful(*there, kThere, text)) std::abort();
    if (here->name != there->name || here->entrypoint != there->entrypoint) std::abort();
    return 0;
  }
  if (here.error().status() != ADBC_STATUS_INVALID_ARGUMENT) std::abort();
  const std::string& message = here.error().message();
  const std::string prefix = "driver manifest " + std::string(kHere) + " ";
  if (message.rfind(prefix, 0) != 0) std::abort();
  if (!Holds(std::string_view(message).substr(prefix.size()), text)) std::abort();
  if (there.error().message() != Replaced(message, kHere, kThere)) std::abort();
  return 0;
}
