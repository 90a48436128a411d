/*
 * Puts a StreamSource behind the C callbacks of an ArrowArrayStream. ExportStream stores the
 * source in a heap-allocated StreamState that travels in private_data, and Release frees it.
 * GetNext pulls batches from the source and exports them; a failed status or a caught exception
 * goes through Fail, which marks the state so that later GetNext calls repeat the error without
 * touching the source. GetLastError and ErrorOfStream return pointers into that state, so these
 * die with the stream.
 */
#include "stream.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace adbc_sqlite {
namespace {

class BatchesSource final : public StreamSource {
 public:
  BatchesSource(Field schema, std::vector<std::unique_ptr<ArrayData>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  const Field& schema() const override { return schema_; }
  Status Next(std::unique_ptr<ArrayData>* out) override {
    out->reset();
    // Moving the batch out hands it to the caller, so a source can be read once; past the last
    // batch `out` stays null, however often Next is called.
    if (next_ < batches_.size()) *out = std::move(batches_[next_++]);
    return Status::Ok();
  }

 private:
  Field schema_;
  std::vector<std::unique_ptr<ArrayData>> batches_;
  size_t next_ = 0;
};

struct StreamState {
  std::unique_ptr<StreamSource> source;
  bool failed = false;
  Status failure;
  AdbcError error{};  // views into `failure`; never released by the caller
};

void Fail(StreamState* s, Status st) {
  s->failed = true;
  s->failure = std::move(st);
  // The status must be stored in `failure` first, as `error` only points into its message.
  s->error.message = s->failure.message.data();
  s->error.vendor_code = s->failure.vendor_code;
  std::memcpy(s->error.sqlstate, s->failure.sqlstate, 5);
  s->error.release = nullptr;
}

int GetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* s = static_cast<StreamState*>(stream->private_data);
  try {
    ExportSchema(s->source->schema(), out);
    return 0;
  } catch (const std::bad_alloc&) {
    Fail(s, Status::Error(Code::kInternal, "out of memory", "53200"));
    return ENOMEM;
  }
}

int GetNext(ArrowArrayStream* stream, ArrowArray* out) {
  auto* s = static_cast<StreamState*>(stream->private_data);
  // Cleared first so that an error return leaves the caller no array to free, and a null batch
  // below reads as the end of the stream.
  out->release = nullptr;
  if (s->failed) return ErrnoForStatus(s->failure);
  try {
    std::unique_ptr<ArrayData> batch;
    Status st = s->source->Next(&batch);
    if (!st.ok()) {
      Fail(s, std::move(st));
      return ErrnoForStatus(s->failure);
    }
    if (batch) ExportArray(std::move(batch), out);
    return 0;
  } catch (const std::bad_alloc&) {
    Fail(s, Status::Error(Code::kInternal, "out of memory while building a batch", "53200"));
    return ENOMEM;
  } catch (const std::exception& e) {
    Fail(s, Status::Error(Code::kInternal, e.what(), "HY000"));
    return EIO;
  }
}

const char* GetLastError(ArrowArrayStream* stream) {
  auto* s = static_cast<StreamState*>(stream->private_data);
  return s->failed ? s->failure.message.c_str() : nullptr;
}

void Release(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamState*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

}  // namespace

std::unique_ptr<StreamSource> MakeBatchesSource(Field schema,
                                                std::vector<std::unique_ptr<ArrayData>> batches) {
  return std::make_unique<BatchesSource>(std::move(schema), std::move(batches));
}

void ExportStream(std::unique_ptr<StreamSource> source, ArrowArrayStream* out) {
  auto* s = new StreamState();
  s->source = std::move(source);
  out->get_schema = GetSchema;
  out->get_next = GetNext;
  out->get_last_error = GetLastError;
  out->release = Release;
  out->private_data = s;
}

const AdbcError* ErrorOfStream(ArrowArrayStream* stream, AdbcStatusCode* status) {
  // Only streams exported here carry this Release pointer, so the cast below never sees another
  // producer's private_data; a released stream has a null pointer and yields null too.
  if (stream == nullptr || stream->release != Release || stream->private_data == nullptr) {
    return nullptr;
  }
  auto* s = static_cast<StreamState*>(stream->private_data);
  if (!s->failed) return nullptr;
  if (status != nullptr) *status = static_cast<AdbcStatusCode>(s->failure.code);
  return &s->error;
}

int ErrnoForStatus(const Status& st) {
  switch (st.code) {
    case Code::kOk: return 0;
    case Code::kCancelled: return ECANCELED;
    case Code::kInvalidArgument:
    case Code::kInvalidData: return EINVAL;
    // Out-of-memory failures carry SQLSTATE 53200, whose leading 53 gives ENOMEM, the same code
    // GetNext returns when it catches one; a kInternal failure with HY000 gives EIO.
    case Code::kInternal: return st.sqlstate[0] == '5' && st.sqlstate[1] == '3' ? ENOMEM : EIO;
    case Code::kTimeout: return ETIMEDOUT;
    case Code::kNotImplemented: return ENOSYS;
    default: return EIO;
  }
}

}  // namespace adbc_sqlite
