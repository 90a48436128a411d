// Helpers shared by the driver manager's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adbc/manager.h"

namespace adbc::testing {

inline std::filesystem::path MockDriverPath() { return CORVANE_MOCK_DRIVER_PATH; }

// DuckDB's shared library from the npm package, relative to the project root.
inline std::filesystem::path DuckDbPath() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) /
         "node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so";
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "adbc-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // A copy of the mock driver under `name` (a distinct library instance).
  std::filesystem::path CopyMock(const std::string& name) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(MockDriverPath(), file,
                               std::filesystem::copy_options::overwrite_existing);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string DetailText(const Error& error, std::string_view key) {
  const ErrorDetail* detail = error.FindDetail(key);
  return detail == nullptr ? "" : std::string(detail->value.begin(), detail->value.end());
}

// Every int64 value of child `column` of every batch, in order.
inline std::vector<int64_t> ReadInt64Column(BatchReader& reader, int column) {
  std::vector<int64_t> values;
  OwnedArray array;
  while (true) {
    auto more = reader.NextCArray(&array);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message());
    if (!more || !*more) break;
    const ArrowArray* child = array->children[column];
    const auto* data = static_cast<const int64_t*>(child->buffers[1]);
    for (int64_t i = 0; i < child->length; ++i) values.push_back(data[child->offset + i]);
  }
  return values;
}

// The rows of a reader, counted.
inline int64_t CountRows(BatchReader& reader) {
  int64_t rows = 0;
  OwnedArray array;
  while (true) {
    auto more = reader.NextCArray(&array);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message());
    if (!more || !*more) break;
    rows += array->length;
  }
  return rows;
}

}  // namespace adbc::testing
