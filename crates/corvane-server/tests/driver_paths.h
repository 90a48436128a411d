// Where the tests find their drivers, and a scratch folder.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace corvane_server::testing {

inline std::string SqliteDriverPath() { return CORVANE_SQLITE_DRIVER_PATH; }
inline std::string MockDriverPath() { return CORVANE_MOCK_DRIVER_PATH; }
inline std::string DuckDbPath() { return CORVANE_DUCKDB_PATH; }

// How often the (loaded) mock driver's `function` was called.
inline int64_t MockCalls(const char* function) {
  void* library = dlopen(CORVANE_MOCK_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto count = reinterpret_cast<int64_t (*)(const char*)>(dlsym(library, "MockDriverCallCount"));
  int64_t calls = count ? count(function) : -1;
  dlclose(library);
  return calls;
}

using TempDir = ::test_support::TempDir;

}  // namespace corvane_server::testing
