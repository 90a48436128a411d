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
#include "test_support/temp_dir.h"

namespace adbc::testing {

inline std::filesystem::path MockDriverPath() { return CORVANE_MOCK_DRIVER_PATH; }

// DuckDB's shared library from the npm package, relative to the project root.
inline std::filesystem::path DuckDbPath() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) /
         "node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so";
}

// A scratch folder that can also hold copies of the mock driver.
class TempDir : public ::test_support::TempDir {
 public:
  TempDir() : ::test_support::TempDir("adbc-test") {}
  // A copy of the mock driver under `name` (a distinct library instance).
  std::filesystem::path CopyMock(const std::string& name) const {
    // A name with folders in it, such as "a/b.so", also works, because the parent folders are
    // created before the copy.
    auto file = path() / name;
    std::filesystem::create_directories(file.parent_path());
    // Overwriting lets a test ask for the same name twice; without it the second copy would throw.
    std::filesystem::copy_file(MockDriverPath(), file, std::filesystem::copy_options::overwrite_existing);
    return file;
  }
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Restoring and unsetting are separate cases so that a variable which was set but empty comes
    // back as empty, not as absent. Nested scopes for one variable unwind correctly because
    // destructors run in reverse order.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the caller's string must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string DetailText(const Error& error, std::string_view key) {
  const ErrorDetail* detail = error.FindDetail(key);
  // A missing key and a detail with an empty value both give "", so a test that must tell them
  // apart has to call FindDetail itself.
  return detail == nullptr ? "" : std::string(detail->value.begin(), detail->value.end());
}

// Every int64 value of child `column` of every batch, in order.
inline std::vector<int64_t> ReadInt64Column(BatchReader& reader, int column) {
  std::vector<int64_t> values;
  OwnedArray array;
  while (true) {
    auto more = reader.NextCArray(&array);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message());
    // Stops both at the end of the stream and on an error. EXPECT_TRUE does not leave the
    // function, so without this check a failed read would go on to use the array; the values
    // gathered so far are returned.
    if (!more || !*more) break;
    const ArrowArray* child = array->children[column];
    const auto* data = static_cast<const int64_t*>(child->buffers[1]);
    // The child's own offset is applied: with offset 2 and length 3, slots 2, 3 and 4 of the
    // buffer are read.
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

namespace adbc::testing {

// A struct array (and its schema) of one non-null int64 column, as a
// producer of the C data interface would hand it over.
inline void MakeInt64Batch(const std::string& name, const std::vector<int64_t>& values,
                           OwnedArray* array, OwnedSchema* schema) {
  // Heap block holding everything the exported schema points to. The parent carries it as
  // private_data, and the parent's release callback deletes it.
  struct SchemaData {
    std::string name;
    ArrowSchema child;
    ArrowSchema* children[1];
  };
  auto* sd = new SchemaData{name, {}, {}};
  // Filled in only once the block is on the heap, because c_str() points into its name; a short
  // string may be stored inside the object itself, so its address must be final. The child's
  // release only marks it released, as its storage belongs to the block.
  sd->child =
      ArrowSchema{"l",    sd->name.c_str(), nullptr, 0,
                  0,      nullptr,          nullptr, [](ArrowSchema* s) { s->release = nullptr; },
                  nullptr};
  sd->children[0] = &sd->child;
  ArrowSchema parent{"+s",
                     "",
                     nullptr,
                     0,
                     1,
                     sd->children,
                     nullptr,
                     [](ArrowSchema* s) {
                       auto* data = static_cast<SchemaData*>(s->private_data);
                       // The child goes first, while its memory still exists, and is skipped if
                       // its release is already null.
                       if (data->child.release) data->child.release(&data->child);
                       delete data;
                       s->release = nullptr;
                     },
                     sd};
  *schema = OwnedSchema(&parent);

  struct ArrayData {
    std::vector<int64_t> values;
    const void* child_buffers[2];
    const void* parent_buffers[1];
    ArrowArray child;
    ArrowArray* children[1];
  };
  auto* ad = new ArrayData{values, {}, {}, {}, {}};
  // A null validity buffer goes with the null count of 0 below: every slot is valid.
  ad->child_buffers[0] = nullptr;
  ad->child_buffers[1] = ad->values.data();
  ad->parent_buffers[0] = nullptr;
  auto length = static_cast<int64_t>(values.size());
  // Two buffers, validity and values, while the struct parent has only validity. The parent's
  // length equals the child's, so one int64 is one row.
  ad->child = ArrowArray{length,  0,       0,
                         2,       0,       ad->child_buffers,
                         nullptr, nullptr, [](ArrowArray* a) { a->release = nullptr; },
                         nullptr};
  ad->children[0] = &ad->child;
  ArrowArray parent_array{length,
                          0,
                          0,
                          1,
                          1,
                          ad->parent_buffers,
                          ad->children,
                          nullptr,
                          [](ArrowArray* a) {
                            auto* data = static_cast<ArrayData*>(a->private_data);
                            if (data->child.release) data->child.release(&data->child);
                            delete data;
                            a->release = nullptr;
                          },
                          ad};
  *array = OwnedArray(&parent_array);
}

// Text of child `column`, row `row`, of a utf8 or large-utf8 child array.
inline std::string StringAt(const ArrowArray& batch, const ArrowSchema& schema, int column, int64_t row) {
  const ArrowArray* child = batch.children[column];
  std::string format = schema.children[column]->format;
  // Index into the offsets buffer, not into the text. With child offset 1 and row 1, i is 2, and
  // offsets 0, 3, 5, 9 give the 4 bytes starting at 5.
  int64_t i = child->offset + row;
  const char* data = static_cast<const char*>(child->buffers[2]);
  // Format "U" has 64-bit offsets; any other format is read with 32-bit offsets, so callers must
  // pass only utf8 or large-utf8 columns.
  if (format == "U") {
    const auto* offsets = static_cast<const int64_t*>(child->buffers[1]);
    return std::string(data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
  }
  const auto* offsets = static_cast<const int32_t*>(child->buffers[1]);
  return std::string(data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
}

}  // namespace adbc::testing
