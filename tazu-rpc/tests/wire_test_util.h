// Builders of IPC bytes for the wire tests: streams written by our writer,
// hand-made Message flatbuffers and framing, and scripted byte sources/sinks.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "arrow/array.h"
#include "arrow/ipc/format.h"
#include "arrow/record_batch.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::wire::testing {

namespace fb = arrow::ipc::fb;
using Bytes = std::vector<uint8_t>;

template <typename T>
inline arrow::BufferPtr Buf(std::vector<T> values) {
  return *arrow::Buffer::CopyOf(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
}

inline arrow::ArrayPtr Int32Column(std::vector<int32_t> values) {
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::int32(), static_cast<int64_t>(values.size()), {nullptr, Buf(values)}));
}

inline arrow::ArrayPtr StringColumn(const std::vector<std::string>& values,
                                    arrow::DataTypePtr type = arrow::utf8()) {
  std::string data;
  std::vector<int32_t> offsets{0};
  for (const auto& v : values) {
    data += v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<int64_t>(values.size()),
                                                 {nullptr, Buf(offsets), *arrow::Buffer::CopyOf(data)}));
}

inline arrow::RecordBatchPtr IntBatch(std::vector<int32_t> values, const char* name = "i") {
  auto s = arrow::schema({arrow::field(name, arrow::int32())});
  return *arrow::RecordBatch::Make(s, static_cast<int64_t>(values.size()), {Int32Column(values)});
}

// Continuation marker, padded length, metadata, padding to 8, body.
inline Bytes Frame(const Bytes& metadata, const Bytes& body = {}, bool marker = true) {
  Bytes out;
  auto put32 = [&](uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  };
  if (marker) put32(0xFFFFFFFFu);
  const size_t padded = (metadata.size() + 7) / 8 * 8;
  put32(static_cast<uint32_t>(padded));
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.resize(out.size() + padded - metadata.size(), 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes Finished(flatbuffers::FlatBufferBuilder& fbb) {
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// A Message whose header is built by `header` (tag given), with bodyLength.
inline Bytes MessageBytes(uint8_t tag, int64_t body_length,
                          const std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>& header,
                          fb::MetadataVersion version = fb::MetadataVersion::V5) {
  flatbuffers::FlatBufferBuilder fbb;
  auto h = header ? header(fbb) : flatbuffers::Offset<void>(0);
  fb::MessageBuilder mb(fbb);
  mb.add_version(version);
  mb.add_header_type(static_cast<fb::MessageHeader>(tag));
  if (!h.IsNull()) mb.add_header(h);
  mb.add_body_length(body_length);
  fbb.Finish(mb.Finish());
  return Finished(fbb);
}

// A Schema header with one Int32 field named `name` (bytes taken as given).
inline flatbuffers::Offset<void> Int32Schema(flatbuffers::FlatBufferBuilder& fbb,
                                             std::string_view name = "i") {
  auto n = fbb.CreateString(name.data(), name.size());
  auto t = fb::CreateInt(fbb, 32, true);
  auto f = fb::CreateField(fbb, n, true, fb::Type::Int, t.Union());
  std::vector<flatbuffers::Offset<fb::Field>> fields{f};
  return fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(fields)).Union();
}

// A RecordBatch header of `rows` Int32 rows with the given buffers.
inline flatbuffers::Offset<void> Int32Batch(flatbuffers::FlatBufferBuilder& fbb, int64_t rows,
                                            std::vector<fb::Buffer> buffers,
                                            std::vector<std::pair<std::string, std::string>> metadata = {}) {
  std::vector<fb::FieldNode> nodes{fb::FieldNode(rows, 0)};
  auto nv = fbb.CreateVectorOfStructs(nodes);
  auto bv = fbb.CreateVectorOfStructs(buffers);
  return fb::CreateRecordBatch(fbb, rows, nv, bv).Union();
}

// A Schema header with one field "d" dictionary-encoded under id 0 with
// Int32 indices; its values are Null, or Int8 when `int8_values`.
inline flatbuffers::Offset<void> DictionarySchema(flatbuffers::FlatBufferBuilder& fbb, bool int8_values) {
  auto name = fbb.CreateString("d");
  auto values = int8_values ? fb::CreateInt(fbb, 8, true).Union() : fb::CreateNull(fbb).Union();
  auto encoding = fb::CreateDictionaryEncoding(fbb, 0, fb::CreateInt(fbb, 32, true));
  auto f = fb::CreateField(fbb, name, true, int8_values ? fb::Type::Int : fb::Type::Null, values,
                           encoding);
  std::vector<flatbuffers::Offset<fb::Field>> fields{f};
  return fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(fields)).Union();
}

// A framed DictionaryBatch for id 0 of `rows` rows (one field node, no
// nulls counted unless `null_count`) over `body`.
inline Bytes DictionaryFrame(int64_t rows, int64_t null_count, bool delta,
                             std::vector<fb::Buffer> buffers, const Bytes& body = {}) {
  return Frame(MessageBytes(2, static_cast<int64_t>(body.size()),
                            [&](auto& fbb) {
                              std::vector<fb::FieldNode> nodes{fb::FieldNode(rows, null_count)};
                              auto nv = fbb.CreateVectorOfStructs(nodes);
                              auto bv = fbb.CreateVectorOfStructs(buffers);
                              auto data = fb::CreateRecordBatch(fbb, rows, nv, bv);
                              return fb::CreateDictionaryBatch(fbb, 0, data, delta).Union();
                            }),
               body);
}

// Null dictionary rows: bodiless, however many.
inline Bytes NullDictionaryFrame(int64_t rows, bool delta) {
  return DictionaryFrame(rows, rows, delta, {});
}

// Eight Int8 dictionary values.
inline Bytes Int8DictionaryFrame(const std::array<int8_t, 8>& values, bool delta) {
  return DictionaryFrame(8, 0, delta, {fb::Buffer(0, 0), fb::Buffer(0, 8)},
                         Bytes(values.begin(), values.end()));
}

// A framed one-row RecordBatch of the dictionary field: index `index`.
inline Bytes DictionaryIndexFrame(int32_t index) {
  Bytes body(8, 0);
  std::memcpy(body.data(), &index, 4);
  return Frame(MessageBytes(3, 8,
                            [](auto& fbb) {
                              return Int32Batch(fbb, 1, {fb::Buffer(0, 0), fb::Buffer(0, 4)});
                            }),
               body);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kEndOfStream{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

// A source that serves scripted reads: at most `chunk` bytes per call, an
// interrupted error before every `interrupt_every`-th read, and counts calls.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(Bytes bytes, size_t chunk = SIZE_MAX, int interrupt_every = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), interrupt_every_(interrupt_every) {}

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override {
    ++calls;
    if (interrupt_every_ > 0 && calls % interrupt_every_ == 0) {
      return std::unexpected(io::IoError(io::IoErrorKind::kInterrupted, "interrupted"));
    }
    if (fail_after_bytes >= 0 && static_cast<int64_t>(position_) >= fail_after_bytes) {
      return std::unexpected(io::IoError(io::IoErrorKind::kConnectionReset, "connection reset by peer"));
    }
    const size_t n = std::min({buffer.size(), bytes_.size() - position_, chunk_});
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

  size_t position() const { return position_; }
  int calls = 0;
  int64_t fail_after_bytes = -1;

 private:
  Bytes bytes_;
  size_t position_ = 0;
  size_t chunk_;
  int interrupt_every_;
};

}  // namespace tazu_rpc::wire::testing
