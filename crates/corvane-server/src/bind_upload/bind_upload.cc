#include "corvane_server/bind_upload/bind_upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <span>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_protocol/ipc_codec.h"
#include "corvane_server/runtime/reply.h"
#include "corvane_server/runtime/unnamed_file.h"
#include "tazu_rpc/wire/held_flush.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace corvane_server::bind_upload {

using runtime::ReplySender;

namespace {

constexpr const char* kThreadName = "corvane-bind-upload";

AdbcError Stopped() {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_STATE, "bind upload worker stopped");
}

AdbcError OverLimit(uint64_t max_bytes, uint64_t written) {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA,
                                "bind stream exceeds the " + std::to_string(max_bytes) +
                                    " byte limit (" + std::to_string(written) + " bytes)");
}

std::string SystemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

using runtime::CreateUnnamedFile;
using runtime::OwnedFd;

// The reader handed out by finish: owns the staged file and decodes the
// stream from it as it is read.
class StagedStreamReader final : public backend::BatchReader {
 public:
  static Result<BatchReaderPtr> Open(OwnedFd file, tazu_rpc::admission::Holding disk) {
    auto reader =
        std::unique_ptr<StagedStreamReader>(new StagedStreamReader(std::move(file), std::move(disk)));
    auto opened = tazu_rpc::wire::IpcStreamReader::Open(*reader->source_);
    if (!opened) {
      return backend::Fail(ADBC_STATUS_INVALID_DATA, "open staged bind stream: " + opened.error().message);
    }
    reader->stream_.emplace(std::move(*opened));
    return BatchReaderPtr(std::move(reader));
  }

  arrow::SchemaPtr schema() const override { return stream_->schema(); }

  Result<RecordBatchPtr> next() override {
    auto message = stream_->NextMessage();
    if (!message) return backend::Fail(ADBC_STATUS_INTERNAL, message.error().message);
    if (!message->has_value()) return RecordBatchPtr();
    return std::move((*message)->batch);
  }

 private:
  StagedStreamReader(OwnedFd file, tazu_rpc::admission::Holding disk)
      : disk_(std::move(disk)),
        file_(std::move(file)),
        source_(std::make_unique<tazu_rpc::wire::SocketSource>(file_.get())) {}

  tazu_rpc::admission::Holding disk_;  // given back once the file is closed
  OwnedFd file_;                       // declared first: closed after the decoder and the source
  // Buffered reads from the staged file, which nobody else reads.
  std::unique_ptr<tazu_rpc::wire::SocketSource> source_;
  std::optional<tazu_rpc::wire::IpcStreamReader> stream_;
};

}  // namespace

// The staging sink: writes to the file and counts every byte written
// (saturating). Short writes are continued and interrupted ones retried by
// the stream writer above it.
class CountingFile final : public tazu_rpc::wire::ByteSink {
 public:
  CountingFile(OwnedFd file, tazu_rpc::admission::Holding& disk)
      : file_(std::move(file)), disk_(disk) {}

  std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override {
    // Counted before they are written: past the caller's disk nothing is.
    if (auto room = disk_.GrowTo(Saturating(bytes_written_, bytes.size())); !room) {
      return std::unexpected(tazu_rpc::io::IoError::Wrapping(std::move(room).error()));
    }
    auto written = tazu_rpc::wire::FdSink(file_.get()).Write(bytes);
    if (written) {
      const uint64_t n = *written;
      bytes_written_ = n > std::numeric_limits<uint64_t>::max() - bytes_written_
                           ? std::numeric_limits<uint64_t>::max()
                           : bytes_written_ + n;
    }
    // A short write counts only what it wrote.
    disk_.Settle(bytes_written_);
    return written;
  }

  uint64_t bytes_written() const { return bytes_written_; }
  int fd() const { return file_.get(); }
  OwnedFd take_file() { return std::move(file_); }

 private:
  static uint64_t Saturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
  }

  OwnedFd file_;
  tazu_rpc::admission::Holding& disk_;
  uint64_t bytes_written_ = 0;
};

namespace detail {

struct PushCommand {
  RecordBatchPtr batch;
  ReplySender<Result<void>> reply;
};
struct FinishCommand {
  ReplySender<Result<BatchReaderPtr>> reply;
};
struct CancelCommand {};
using Command = std::variant<PushCommand, FinishCommand, CancelCommand>;

// The one-command queue between a handle and its spooler.
class CommandQueue {
 public:
  // Waits for the slot; false when the spooler has ended (the command is
  // left with the caller).
  bool send(Command& command) {
    std::unique_lock<std::mutex> lock(mu_);
    tazu_rpc::wire::wait_releasing(changed_, lock,
                                   [&] { return !pending_.has_value() || !receiver_open_; });
    if (!receiver_open_) return false;
    pending_.emplace(std::move(command));
    changed_.notify_all();
    return true;
  }
  // Never waits; false when the slot is taken or the spooler has ended.
  bool try_send(Command& command) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.has_value() || !receiver_open_) return false;
    pending_.emplace(std::move(command));
    changed_.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    sender_open_ = false;
    changed_.notify_all();
  }
  // Waits for the next command; nullopt once the slot is empty and the
  // sending end is closed.
  std::optional<Command> take() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return pending_.has_value() || !sender_open_; });
    if (!pending_.has_value()) return std::nullopt;
    Command command = *std::move(pending_);
    pending_.reset();
    changed_.notify_all();
    return command;
  }
  // The spooler has ended; a command still in the slot is handed back to be
  // released outside the lock (its reply then reports the stop).
  std::optional<Command> close_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_open_ = false;
    changed_.notify_all();
    std::optional<Command> left = std::move(pending_);
    pending_.reset();
    return left;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Command> pending_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

}  // namespace detail

namespace {

// Waits for the spooler's answer without a time limit.
template <typename R>
R AwaitReply(runtime::ReplyReceiver<R>& receiver) {
  runtime::Awaited<R> awaited = receiver.wait();
  if (R* outcome = std::get_if<R>(&awaited)) return std::move(*outcome);
  return R(std::unexpect, Stopped());
}

// The spooler's state and loop, on the "corvane-bind-upload" thread.
class Spooler {
 public:
  Spooler(std::shared_ptr<detail::CommandQueue> queue, std::filesystem::path directory,
          arrow::SchemaPtr schema, uint64_t max_bytes, tazu_rpc::admission::Holding disk)
      : queue_(std::move(queue)),
        directory_(std::move(directory)),
        schema_(std::move(schema)),
        max_bytes_(max_bytes),
        disk_(std::move(disk)) {}

  void Run() {
    struct Closer {
      detail::CommandQueue& queue;
      ~Closer() { std::optional<detail::Command> left = queue.close_receiver(); }
    } closer{*queue_};
    SetUp();
    while (std::optional<detail::Command> command = queue_->take()) {
      if (std::holds_alternative<detail::CancelCommand>(*command)) break;
      if (auto* push = std::get_if<detail::PushCommand>(&*command)) {
        push->reply.send(Push(std::move(push->batch)));
        continue;
      }
      auto& finish = std::get<detail::FinishCommand>(*command);
      finish.reply.send(Finish());
      break;
    }
    // Writer before the file it writes to; a reader handed out owns its file.
    writer_.reset();
    file_.reset();
    // What the file held is free once it is closed (a reader that took
    // it over holds its own).
    disk_.Release();
  }

 private:
  void SetUp() {
    auto created = CreateUnnamedFile(directory_, "corvane-bind");
    if (!created) {
      failure_ = backend::MakeAdbcError(ADBC_STATUS_IO,
                                        "create bind upload file: " + SystemText(created.error()));
      return;
    }
    file_ = std::make_unique<CountingFile>(std::move(*created), disk_);
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(*file_, schema_);
    if (!writer) {
      file_.reset();
      failure_ = backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA,
                                        "initialize bind upload: " + writer.error().message);
      return;
    }
    writer_ = std::move(*writer);
  }

  Result<void> Push(RecordBatchPtr batch) {
    if (failure_) return std::unexpected(*failure_);
    if (batch == nullptr) {
      failure_ = backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA, "stage bind batch: no record batch");
    } else if (auto written = writer_->WriteBatch(*batch); !written) {
      failure_ = backend::MakeAdbcError(ADBC_STATUS_INVALID_DATA,
                                        "stage bind batch: " + written.error().message);
    } else if (bodiless_ = Saturating(bodiless_, corvane_protocol::BodilessRowBytes(*batch));
               Staged() > max_bytes_) {
      failure_ = OverLimit(max_bytes_, Staged());
    }
    batch.reset();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  Result<BatchReaderPtr> Finish() {
    if (failure_) return std::unexpected(*failure_);
    if (auto finished = writer_->Finish(); !finished) {
      return backend::Fail(ADBC_STATUS_INVALID_DATA, "finish bind upload: " + finished.error().message);
    }
    writer_.reset();
    if (Staged() > max_bytes_) return std::unexpected(OverLimit(max_bytes_, Staged()));
    if (::lseek(file_->fd(), 0, SEEK_SET) < 0) {
      return backend::Fail(ADBC_STATUS_IO, "rewind bind upload: " + SystemText(errno));
    }
    OwnedFd file = file_->take_file();
    file_.reset();
    return StagedStreamReader::Open(std::move(file), std::move(disk_));
  }

  static uint64_t Saturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
  }

  // What the upload is charged: the bytes in the file, and one bit for each
  // staged row that no buffer stands behind. Such rows take no room in the
  // file, yet the bind executes every one of them.
  uint64_t Staged() const { return Saturating(file_->bytes_written(), bodiless_); }

  std::shared_ptr<detail::CommandQueue> queue_;
  std::filesystem::path directory_;
  arrow::SchemaPtr schema_;
  uint64_t max_bytes_;
  uint64_t bodiless_ = 0;
  // The file's bytes on the caller's disk; the reader takes it over with
  // the file.
  tazu_rpc::admission::Holding disk_;
  std::unique_ptr<CountingFile> file_;
  std::unique_ptr<tazu_rpc::wire::IpcStreamWriter> writer_;  // writes to *file_
  std::optional<AdbcError> failure_;
};

}  // namespace

BindUpload::BindUpload(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
BindUpload::BindUpload(BindUpload&&) noexcept = default;
BindUpload& BindUpload::operator=(BindUpload&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
BindUpload::~BindUpload() {
  if (queue_) queue_->close_sender();
}

Result<BindUpload> BindUpload::start(arrow::SchemaPtr schema, uint64_t max_bytes,
                                     const runtime::EnvPtr& env, tazu_rpc::admission::Holding disk) {
  return start_in(env->temp_directory(), std::move(schema), max_bytes, env, std::move(disk));
}

Result<BindUpload> BindUpload::start_in(std::filesystem::path directory, arrow::SchemaPtr schema,
                                        uint64_t max_bytes, const runtime::EnvPtr& env,
                                        tazu_rpc::admission::Holding disk) {
  auto queue = std::make_shared<detail::CommandQueue>();
  auto spooler = std::make_shared<Spooler>(queue, std::move(directory), std::move(schema),
                                           max_bytes, std::move(disk));
  std::error_code started = env->start_thread(kThreadName, [spooler]() { spooler->Run(); });
  if (started)
    return backend::Fail(ADBC_STATUS_IO, "start bind upload worker: " + started.message());
  return BindUpload(std::move(queue));
}

Result<void> BindUpload::push(RecordBatchPtr batch) {
  if (!queue_) return std::unexpected(Stopped());
  auto [reply, receiver] = runtime::make_reply_channel<Result<void>>();
  detail::Command command = detail::PushCommand{std::move(batch), std::move(reply)};
  if (!queue_->send(command)) return std::unexpected(Stopped());
  return AwaitReply(receiver);
}

Result<BatchReaderPtr> BindUpload::finish(BindUpload upload) {
  if (!upload.queue_) return std::unexpected(Stopped());
  auto [reply, receiver] = runtime::make_reply_channel<Result<BatchReaderPtr>>();
  detail::Command command = detail::FinishCommand{std::move(reply)};
  if (!upload.queue_->send(command)) return std::unexpected(Stopped());
  return AwaitReply(receiver);
}

void BindUpload::cancel(BindUpload upload) {
  if (!upload.queue_) return;
  detail::Command command = detail::CancelCommand{};
  upload.queue_->try_send(command);
}

}  // namespace corvane_server::bind_upload
