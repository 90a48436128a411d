// Fuzz target: driver manifests. Any text must parse or fail cleanly, and a
// parsed manifest always names a library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = adbc::internal::ParseDriverManifest(text, "/fuzz/driver.toml");
  if (manifest && manifest->library.empty()) std::abort();
  if (!manifest && manifest.error().message().empty()) std::abort();
  return 0;
}
