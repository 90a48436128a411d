// Where the tests find their drivers, and a scratch folder.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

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

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sessions-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane_server::testing
