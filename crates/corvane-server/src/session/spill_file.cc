/*
 * Keeps record batches on disk in one unnamed file, divided into chunks of kChunkBytes and shared
 * by many SpilledBatch objects. SpillFile::write turns a batch into an IPC stream and stores it in
 * chunks taken one at a time; the SpilledBatch records the chunk numbers and the byte length, and
 * read() follows them to rebuild the stream. Releasing a batch returns its chunks for reuse. The
 * mutex mu_ guards the descriptor and the chunk bookkeeping, while batch data is read and written
 * outside it.
 */
#include "corvane_server/session/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "arrow/buffer.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace corvane_server::session {
namespace {

constexpr uint64_t kChunk = SpillFile::kChunkBytes;

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

AdbcError ReadFailed(const std::string& why) {
  return backend::MakeAdbcError(ADBC_STATUS_IO, "read kept result batch: " + why);
}

}  // namespace

// The chunks held so far go back first. Without the self check, release() would throw away the
// very data being assigned.
SpilledBatch& SpilledBatch::operator=(SpilledBatch&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    chunks_ = std::move(other.chunks_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

// Clearing the list and the file makes a second call do nothing, so no chunk is given back twice.
void SpilledBatch::release() {
  if (file_ && !chunks_.empty()) file_->give_back(chunks_);
  chunks_.clear();
  file_.reset();
  length_ = 0;
}

Result<arrow::RecordBatchPtr> SpilledBatch::read() const {
  if (!file_) return std::unexpected(ReadFailed("nothing was kept"));
  auto allocated = arrow::Buffer::Allocate(static_cast<int64_t>(length_));
  if (!allocated) return std::unexpected(ReadFailed(allocated.error().ToString()));
  std::shared_ptr<arrow::Buffer> buffer = std::move(*allocated);
  const int fd = file_->descriptor();
  uint64_t done = 0;
  while (done < length_) {
    // Chunks of a batch need not be neighbours: with chunks_ {5, 2}, stream byte kChunk + 10 lies
    // at file offset 2 * kChunk + 10.
    const uint64_t chunk = chunks_[done / kChunk];
    const uint64_t within = done % kChunk;
    // A read stops at the chunk's edge, because the next part of the stream may be elsewhere in
    // the file.
    const uint64_t want = std::min(length_ - done, kChunk - within);
    const ssize_t got =
        ::pread(fd, buffer->mutable_data() + done, want, static_cast<off_t>(chunk * kChunk + within));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ReadFailed(SystemText(errno)));
    // Without this check a file that is too short would keep the loop running forever.
    if (got == 0) return std::unexpected(ReadFailed("the file ends early"));
    done += static_cast<uint64_t>(got);
  }
  tazu_rpc::wire::MemorySource source(arrow::BufferPtr(std::move(buffer)));
  auto stream = tazu_rpc::wire::IpcStreamReader::Open(source);
  if (!stream) return std::unexpected(ReadFailed(stream.error().message));
  auto message = stream->NextMessage();
  if (!message) return std::unexpected(ReadFailed(message.error().message));
  if (!message->has_value()) return std::unexpected(ReadFailed("the stream holds no batch"));
  // One batch is enough, as write() puts exactly one into each stream.
  return std::move((*message)->batch);
}

// Refusals and other write failures share ADBC_STATUS_IO, so the message prefix set in write() is
// what tells them apart.
bool SpillFile::RefusedForDisk(const AdbcError& error) {
  return std::string_view(error.message()).starts_with(kDiskRefusedPrefix);
}

// write() calls shared_from_this(), which needs the object to be owned by a shared_ptr from the
// start.
std::shared_ptr<SpillFile> SpillFile::In(std::filesystem::path directory,
                                         tazu_rpc::admission::Holding disk) {
  return std::shared_ptr<SpillFile>(new SpillFile(std::move(directory), std::move(disk)));
}

// Creates the file on first use, under the lock so that concurrent first writers end up with the
// same one. A failed creation leaves file_ unset, and the next call tries again.
Result<int> SpillFile::fd() {
  std::lock_guard lock(mu_);
  if (file_.get() >= 0) return file_.get();
  auto created = runtime::CreateUnnamedFile(directory_, "corvane-results");
  if (!created) {
    return backend::Fail(ADBC_STATUS_IO, "create result spill file: " + SystemText(created.error()));
  }
  file_ = std::move(*created);
  return file_.get();
}

int SpillFile::descriptor() const {
  std::lock_guard lock(mu_);
  return file_.get();
}

// Grows the disk holding before touching the bookkeeping, so a refusal changes nothing here. With
// end_ 5 and free_ {1, 3}, three chunks are in use; the holding grows to four and chunk 1 is
// handed out.
tazu_rpc::Result<uint32_t> SpillFile::take_chunk() {
  std::lock_guard lock(mu_);
  const uint64_t in_use = static_cast<uint64_t>(end_ - free_.size()) + 1;
  TAZU_RETURN_NOT_OK(disk_.GrowTo(in_use * kChunk));
  if (free_.empty()) return end_++;
  const uint32_t chunk = *free_.begin();
  free_.erase(free_.begin());
  return chunk;
}

// Free chunks at the tail are cut off and the others become holes. With end_ 5 and free_ {3},
// giving back {4, 1} trims 4 and then 3, so end_ becomes 3; chunk 1 is punched, the file is cut to
// three chunks and the holding settles at two.
void SpillFile::give_back(const std::vector<uint32_t>& chunks) {
  // Held through the punching as well: otherwise take_chunk() could hand a chunk out again and its
  // new data would be wiped.
  std::lock_guard lock(mu_);
  const uint32_t end_before = end_;
  free_.insert(chunks.begin(), chunks.end());
  while (!free_.empty() && *free_.rbegin() + 1 == end_) {
    free_.erase(std::prev(free_.end()));
    --end_;
  }
  const int fd = file_.get();
  if (fd < 0) return;
  // Best effort: a file system that cannot punch keeps the blocks until the
  // chunk is written again or cut off.
  for (const uint32_t chunk : chunks) {
    if (chunk < end_) {
      (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(chunk * kChunk), static_cast<off_t>(kChunk));
    }
  }
  if (end_ < end_before) (void)::ftruncate(fd, static_cast<off_t>(end_ * kChunk));
  disk_.Settle(static_cast<uint64_t>(end_ - free_.size()) * kChunk);
}

uint64_t SpillFile::bytes_held() const {
  std::lock_guard lock(mu_);
  return static_cast<uint64_t>(end_ - free_.size()) * kChunk;
}

Result<SpilledBatch> SpillFile::write(const arrow::RecordBatch& batch) {
  auto opened = fd();
  if (!opened) return std::unexpected(std::move(opened).error());

  // Writes the stream into chunks taken as it grows; what it took goes
  // back with `kept` if the write fails.
  class ChunkSink final : public tazu_rpc::wire::ByteSink {
   public:
    ChunkSink(SpillFile& file, int fd, SpilledBatch& kept) : file_(file), fd_(fd), kept_(kept) {}

    std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override {
      if (bytes.empty()) return 0;
      const uint64_t within = kept_.length_ % kChunk;
      // Length equals capacity when the last chunk is full, and also at the start, where both are
      // zero and the first chunk is taken.
      if (kept_.length_ == kept_.chunks_.size() * kChunk) {
        auto chunk = file_.take_chunk();
        if (!chunk) {
          refused = chunk.error();
          return std::unexpected(tazu_rpc::io::IoError::Wrapping(std::move(chunk).error()));
        }
        kept_.chunks_.push_back(*chunk);
      }
      const uint64_t offset = uint64_t{kept_.chunks_.back()} * kChunk + within;
      // One call fills at most the current chunk. With 100 bytes left in it and 300 offered, 100
      // is returned and the remainder needs another call.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kChunk - within));
      const ssize_t written = ::pwrite(fd_, bytes.data(), n, static_cast<off_t>(offset));
      if (written < 0) return std::unexpected(tazu_rpc::io::IoError::FromErrno(errno));
      kept_.length_ += static_cast<uint64_t>(written);
      return static_cast<size_t>(written);
    }

    // The disk's refusal of a chunk, when that ended the write.
    std::optional<tazu_rpc::RpcError> refused;

   private:
    SpillFile& file_;
    const int fd_;
    SpilledBatch& kept_;
  };

  SpilledBatch kept;
  // Set before the first write so that chunks can find their way back on failure; it also keeps
  // the file alive as long as the batch.
  kept.file_ = shared_from_this();
  ChunkSink sink(*this, *opened, kept);
  auto written = [&]() -> tazu_rpc::Result<void> {
    TAZU_ASSIGN_OR_RETURN(auto writer, tazu_rpc::wire::IpcStreamWriter::Open(sink, batch.schema()));
    TAZU_RETURN_NOT_OK(writer->WriteBatch(batch));
    return writer->Finish();
  }();
  // Tested before the general failure, since a refused chunk also makes `written` fail and would
  // lose the prefix that RefusedForDisk() looks for.
  if (sink.refused) {
    return backend::Fail(ADBC_STATUS_IO, std::string(kDiskRefusedPrefix) + sink.refused->message);
  }
  if (!written)
    return backend::Fail(ADBC_STATUS_IO, "keep result batch on disk: " + written.error().message);
  return kept;
}

}  // namespace corvane_server::session
