// Fuzz target of configuration loading: any text gives exactly one outcome,
// a validated record, the single loading message (with or without a position
// inside the text) or a validation rule's message, and the reader, the
// validation and the loader agree on which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/reader.h"
#include "corvane_server/config/config.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane_server::config;  // NOLINT
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = reader::ParseConfig(text);
  auto loaded = Config::from_toml(text);
  if (read) {
    auto valid = read->validate();
    Check(valid.has_value() == loaded.has_value());
    if (loaded) {
      Check(*read == *loaded);
    } else {
      Check(loaded.error().message() != nullptr && *loaded.error().message() == valid.error());
    }
    return 0;
  }
  Check(!loaded.has_value());
  const std::string* message = loaded.error().message();
  Check(message != nullptr);
  if (read.error().offset) {
    Check(*read.error().offset <= size);
    Check(*message ==
          std::string(kLoadingErrorText) + " at byte " + std::to_string(*read.error().offset));
  } else {
    Check(*message == kLoadingErrorText);
  }
  return 0;
}
