// Fuzz target of the URL parser: no crash, and a parsed URL serialises to a
// text that parses back to the same record (and serialises the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = url::Parse(input);
  if (!parsed) {
    (void)url::Describe(parsed.error());
    return 0;
  }
  const std::string href = parsed->href();
  auto again = url::Parse(href);
  if (!again || !(*again == *parsed) || again->href() != href) std::abort();
  return 0;
}
