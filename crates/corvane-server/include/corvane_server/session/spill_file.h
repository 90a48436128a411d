// SpillFile: the unnamed temporary file in which a session keeps the result
// batches that its read-ahead budget has no room for.
//
// A result keeps two kinds of batch beyond the turn that reads it: the batch
// it delivered last, so that a request whose answer was lost is answered
// again, and a batch read before it was asked for (the first batch of every
// result is read at once, so that a driver that built it at execute, to
// settle the column types, holds nothing for it). While the session's share
// of the budget and the process's budget have room, such a batch stays in
// memory, charged to them; otherwise it is written here and read back when
// it is asked for. So the budget bounds the memory results hold, and the
// disk bounds itself by the result quotas and the size of a batch.
//
// Each batch is one Arrow IPC stream (schema, batch, end marker) in chunks
// of kChunkBytes, the lowest free ones first. A chunk given back is punched
// out of the file, so its disk blocks are freed at once, and the file is cut
// back to its highest chunk in use. The disk the file takes is thus what the
// batches it holds take, rounded up to the file system's blocks.
//
// The chunks in use count against the caller's disk in the ledger of what
// each caller holds (tazu_rpc/admission/ledger.h), through the holding the
// file is given: a chunk the caller's share or the process's disk bound has
// no room for is not taken, and the write fails naming the bound; the
// batches already kept stay.
//
// The file is made at the first batch written, in the directory given; a
// session that never spills holds no descriptor for it. It has no name (see
// runtime/unnamed_file.h): it goes with the session's resources and the last
// batch it holds, and nothing of it outlives the process.
//
// Thread safety: every member may be called on any thread; a SpilledBatch is
// used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "arrow/record_batch.h"
#include "corvane_server/runtime/unnamed_file.h"
#include "corvane_server/session/errors.h"
#include "tazu_rpc/admission/ledger.h"

namespace corvane_server::session {

class SpillFile;

// One batch in a spill file. Move-only; gives its chunks back when it goes.
class SpilledBatch {
 public:
  SpilledBatch() = default;
  SpilledBatch(SpilledBatch&& other) noexcept = default;
  SpilledBatch& operator=(SpilledBatch&& other) noexcept;
  SpilledBatch(const SpilledBatch&) = delete;
  SpilledBatch& operator=(const SpilledBatch&) = delete;
  ~SpilledBatch() { release(); }

  // The batch, read back into memory of its own (nothing else holds it).
  // Errors: "read kept result batch: {}" (ADBC_STATUS_IO).
  Result<arrow::RecordBatchPtr> read() const;
  // The bytes of its stream in the file.
  uint64_t bytes() const { return length_; }

 private:
  friend class SpillFile;
  void release();

  std::shared_ptr<SpillFile> file_;
  std::vector<uint32_t> chunks_;
  uint64_t length_ = 0;
};

class SpillFile : public std::enable_shared_from_this<SpillFile> {
 public:
  static constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

  // A spill file to be made in `directory` when the first batch is written,
  // its chunks counted in `disk` (a holding of nothing to begin with; an
  // inactive one counts nothing).
  static std::shared_ptr<SpillFile> In(std::filesystem::path directory,
                                       tazu_rpc::admission::Holding disk = {});

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Writes `batch`. Errors: "create result spill file: {}", "keep result
  // batch on disk: {}" (ADBC_STATUS_IO), and the disk's refusal ("result
  // batch not kept on disk: no room for ... of disk ...", RefusedForDisk);
  // nothing is kept then.
  Result<SpilledBatch> write(const arrow::RecordBatch& batch);

  // Whether `error` (of write) is the disk's refusal: the caller's share
  // or the process's disk bound had no room.
  static bool RefusedForDisk(const AdbcError& error);
  static constexpr std::string_view kDiskRefusedPrefix = "result batch not kept on disk: ";

  // The bytes of the chunks the batches kept here take.
  uint64_t bytes_held() const;

  // True the first time it is asked: a batch that could not be kept here
  // is logged once per session.
  bool first_failure() { return !failure_noted_.exchange(true); }

 private:
  friend class SpilledBatch;
  SpillFile(std::filesystem::path directory, tazu_rpc::admission::Holding disk)
      : directory_(std::move(directory)), disk_(std::move(disk)) {}

  // The file, made on first use; its descriptor or the system's error.
  Result<int> fd();
  // A chunk, counted on the disk; the refusal naming the bound otherwise.
  tazu_rpc::Result<uint32_t> take_chunk();
  void give_back(const std::vector<uint32_t>& chunks);
  int descriptor() const;

  const std::filesystem::path directory_;
  mutable std::mutex mu_;
  runtime::OwnedFd file_;
  // Chunks below end_ that no batch holds; end_ is one past the highest
  // chunk in use, where the file ends.
  std::set<uint32_t> free_;
  uint32_t end_ = 0;
  // The chunks in use, on the caller's disk.
  tazu_rpc::admission::Holding disk_;
  std::atomic<bool> failure_noted_{false};
};
using SpillFilePtr = std::shared_ptr<SpillFile>;

}  // namespace corvane_server::session
