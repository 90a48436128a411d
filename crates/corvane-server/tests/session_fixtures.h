// Small batches, scripted readers and sessions with chosen limits, shared by
// the result, statement and upload tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/builder.h"
#include "arrow/field.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "arrow/type.h"
#include "fake_backend.h"

namespace corvane_server::testing {

// Open descriptors of this process on unnamed files in `directory` (shown as
// "<directory>/#<inode> (deleted)"); named files, such as a redirected log,
// are not counted.
inline std::vector<std::string> OpenFileNames(const std::filesystem::path& directory) {
  // Each entry of /proc/self/fd is a symbolic link to what that descriptor has open, so reading
  // the links lists the process's open files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and the read of its link. The error code
    // keeps that from throwing, and the entry is then skipped.
    std::error_code ignored;
    auto target = std::filesystem::read_symlink(entry.path(), ignored);
    const std::string text = target.string();
    // The added slash keeps a sibling out: for "/tmp/a", a file under "/tmp/ab" doesn't match. The
    // suffix is what Linux appends to the link once the file's name is gone.
    if (!ignored && text.starts_with(directory.string() + "/") && text.ends_with(" (deleted)")) {
      names.push_back(text);
    }
  }
  return names;
}
inline size_t OpenFilesIn(const std::filesystem::path& directory) {
  return OpenFileNames(directory).size();
}

inline arrow::SchemaPtr ValueSchema() {
  return arrow::schema({arrow::field("value", arrow::int64())});
}

// The batch has a single int64 column, so a schema passed in needs one field of that type. The row
// count comes from `values`, and an empty vector gives a batch with no rows.
inline arrow::RecordBatchPtr Int64Batch(const std::vector<int64_t>& values,
                                        arrow::SchemaPtr schema = ValueSchema()) {
  arrow::Int64Builder builder;
  for (int64_t v : values) (void)builder.Append(v);
  auto array = builder.Finish();
  return *arrow::RecordBatch::Make(std::move(schema), static_cast<int64_t>(values.size()), {*array});
}

// Column 0 must hold int64 values, as its data is reinterpreted with that type. Nulls are not
// looked at, nor are further columns.
inline std::vector<int64_t> Values(const arrow::RecordBatch& batch) {
  arrow::Int64Array column(batch.column(0)->data());
  std::vector<int64_t> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.push_back(column.Value(i));
  return out;
}

// Yields its items in order (a batch, or an error), then the end.
class ScriptedReader : public backend::BatchReader {
 public:
  using Item = std::variant<arrow::RecordBatchPtr, AdbcError>;
  explicit ScriptedReader(std::vector<Item> items) : items_(std::move(items)) {}
  arrow::SchemaPtr schema() const override { return ValueSchema(); }
  Result<backend::RecordBatchPtr> next() override {
    // A null batch marks the end, and each later call returns it again.
    if (position_ >= items_.size()) return backend::RecordBatchPtr();
    // The position moves on before the item is examined, so an error is given out once. With
    // {batch, error, batch}, the third call yields the second batch.
    Item& item = items_[position_++];
    if (auto* error = std::get_if<AdbcError>(&item)) return std::unexpected(*error);
    return std::get<arrow::RecordBatchPtr>(item);
  }

 private:
  std::vector<Item> items_;
  size_t position_ = 0;
};

// The declared schema is ValueSchema(), the same one the reader reports, so the scripted batches
// should use it as well.
inline backend::QueryResult ReaderResult(std::vector<ScriptedReader::Item> items) {
  return backend::QueryResult{ValueSchema(), backend::ResultSource{backend::ResultSource::Reader{
                                                 std::make_unique<ScriptedReader>(std::move(items))}}};
}

// A session over `connection` with `limits` and `policy`.
inline session::SessionPtr MakeSessionWith(backend::BackendConnectionPtr connection,
                                           session::SessionLimits limits,
                                           config::ClientOptionPolicy policy = {},
                                           runtime::Duration timeout = std::chrono::seconds(30),
                                           runtime::EnvPtr env = runtime::Env::Default()) {
  session::Session::Parts parts;
  // This must come before the next line, which moves the connection away and leaves the pointer
  // null.
  parts.connection_cancel = connection->cancel_handle();
  parts.resources = std::make_shared<session::SessionResources>(std::move(connection));
  auto worker = session::SessionWorker::start(timeout, std::move(env));
  // A worker that can't start gives a null session, so callers have to check for it.
  if (!worker) return nullptr;
  parts.worker = std::move(*worker);
  // The leading NUL is built by count, because a plain literal starting with NUL would convert to
  // an empty string.
  parts.principal = std::string(1, '\0') + "anonymous";
  parts.target = "main";
  parts.connection_option_policy = std::move(policy);
  // The idle time starts now on the real steady clock, even when `env` is a different one.
  parts.last_use = runtime::SteadyClock::now();
  parts.limits = limits;
  return std::make_shared<session::Session>(std::move(parts));
}

}  // namespace corvane_server::testing
