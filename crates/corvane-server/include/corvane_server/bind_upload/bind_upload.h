// BindUpload: the spooler that stages one bind upload on disk.
//
// Each upload has a thread of its own ("corvane-bind-upload") that appends
// the pushed record batches to an unnamed temporary file as one Arrow IPC
// stream (metadata V5, no compression, 64-byte alignment), under a byte
// limit, while the client is still sending; finish() hands back a batch
// reader over the staged stream. At most the batch in hand is kept in memory.
//
// Byte accounting: every byte written to the file counts - the schema
// message, every dictionary and record batch message and the 8-byte end
// marker - and so does one bit for every staged row that no buffer stands
// behind (corvane_protocol::BodilessRowBytes: a Null column, an empty
// struct, a batch without columns), since the file holds nothing for such
// rows while the bind executes each. A push that takes the total above the
// limit fails (the batch is already in the file); a total equal to the limit
// passes, so an upload that reached the limit exactly fails at finish, when
// the end marker is counted.
// The first failure of a push is kept: every later push and the finish
// answer it again.
//
// The file's bytes count against its caller's disk in the ledger of what
// each caller holds (tazu_rpc/admission/ledger.h), through the holding the
// upload is given, for as long as the file lives (the reader finish()
// returns keeps it): a push that the caller's share or the process's disk
// bound has no room for fails naming the bound.
//
// The handle holds only the sending end of a one-command queue. push() and
// finish() block, without a time limit, until the spooler answers; cancel()
// never blocks. The thread is detached: it ends when it has answered finish,
// on cancel, or when the handle is dropped - and it closes the file as it
// ends, unless the returned reader owns it. The file never has a name in the
// file system, so nothing is left behind however the upload ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "arrow/schema.h"
#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/runtime/env.h"
#include "tazu_rpc/admission/ledger.h"

namespace corvane_server::bind_upload {

using backend::AdbcError;
using backend::BatchReaderPtr;
using backend::RecordBatchPtr;
template <typename T>
using Result = backend::Result<T>;

namespace detail {
class CommandQueue;
}  // namespace detail

class BindUpload {
 public:
  // Starts the spooler with its file in the system's temporary directory.
  // Fails only when the thread cannot be started: "start bind upload
  // worker: {os error}" (ADBC_STATUS_IO). Failures to create the file or to
  // write the schema message are answered by the first push or the finish:
  // "create bind upload file: {}" (ADBC_STATUS_IO), "initialize bind upload:
  // {}" (ADBC_STATUS_INVALID_DATA).
  // The thread is started, and the directory given, by `env`.
  // The file's bytes count in `disk` (a holding of nothing to begin with;
  // an inactive one counts nothing).
  static Result<BindUpload> start(arrow::SchemaPtr schema, uint64_t max_bytes,
                                  const runtime::EnvPtr& env = runtime::Env::Default(),
                                  tazu_rpc::admission::Holding disk = {});
  // The same with the file in `directory`.
  static Result<BindUpload> start_in(std::filesystem::path directory, arrow::SchemaPtr schema,
                                     uint64_t max_bytes,
                                     const runtime::EnvPtr& env = runtime::Env::Default(),
                                     tazu_rpc::admission::Holding disk = {});

  BindUpload(BindUpload&&) noexcept;
  BindUpload& operator=(BindUpload&&) noexcept;
  // Closes the queue: the spooler serves what is queued and ends.
  ~BindUpload();

  // Stages `batch`. Errors: "stage bind batch: {}", "bind stream exceeds
  // the {max} byte limit ({total} bytes)" (ADBC_STATUS_INVALID_DATA), the
  // stored failure, or "bind upload worker stopped"
  // (ADBC_STATUS_INVALID_STATE) when the spooler has ended.
  Result<void> push(RecordBatchPtr batch);

  // Ends the stream and returns a reader over it; consumes the handle.
  // Errors: the stored failure, "finish bind upload: {}", the byte limit
  // (the end marker counted), "rewind bind upload: {}" (ADBC_STATUS_IO),
  // "open staged bind stream: {}", "bind upload worker stopped". The reader
  // yields ADBC_STATUS_INTERNAL errors carrying the decoder's text.
  static Result<BatchReaderPtr> finish(BindUpload upload);

  // Tells the spooler to stop, without waiting; consumes the handle. When
  // the queue's slot is taken the command is dropped, and the closed queue
  // ends the spooler once it has served what was queued.
  static void cancel(BindUpload upload);

 private:
  explicit BindUpload(std::shared_ptr<detail::CommandQueue> queue);
  std::shared_ptr<detail::CommandQueue> queue_;
};

}  // namespace corvane_server::bind_upload
