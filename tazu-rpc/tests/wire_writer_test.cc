// IpcStreamWriter: stream structure, finishing, the direct large-binary path,
// short and failing sinks, and the small helpers around it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"
#include "wire_test_util.h"

namespace tazu_rpc::wire {
namespace {

using namespace testing;

// Accepts at most `chunk` bytes per call (0: accepts nothing), can fail
// with an interruption first, and records the largest single write.
class ScriptedSink final : public ByteSink {
 public:
  // With `keep` false the bytes are only counted, so a stream of gigabytes can pass through
  // without being stored.
  explicit ScriptedSink(size_t chunk = SIZE_MAX, bool keep = true) : chunk_(chunk), keep_(keep) {}
  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override {
    // The flag clears itself, so one armed interruption fails exactly one call and takes no bytes.
    // The caller must offer the same bytes again, and a test that wants a second interruption must
    // arm it again.
    if (interrupt_next) {
      interrupt_next = false;
      return std::unexpected(io::IoError(io::IoErrorKind::kInterrupted, "interrupted"));
    }
    const size_t n = std::min(bytes.size(), chunk_);
    // This records the size offered, not the size accepted: a sink with chunk 1 that is handed 500
    // bytes records 500. The bounded-write test relies on that to see how much the writer hands
    // over in one call.
    largest = std::max(largest, bytes.size());
    total += n;
    if (keep_) data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  std::expected<void, io::IoError> Flush() override {
    ++flushes;
    return {};
  }
  Bytes data;
  size_t largest = 0;
  uint64_t total = 0;
  int flushes = 0;
  bool interrupt_next = false;

 private:
  size_t chunk_;
  bool keep_;
};

// Keeps the framed message together with a typed view of its metadata. `m()` points into the
// metadata buffer, so the reference is good only while this object or another holder keeps that
// buffer alive.
struct Framed {
  FramedMessage message;
  const fb::Message& m() const { return *fb::GetMessage(message.metadata->data()); }
};

// Every message of a stream, in order.
std::vector<Framed> Messages(const Bytes& bytes) {
  MemorySource source(bytes);
  std::vector<Framed> out;
  for (;;) {
    auto r = ReadFramedMessage(source, kMessageCap);
    EXPECT_TRUE(r.has_value()) << r.error().ToString();
    // EXPECT does not leave the function, so the break has to cover a failed read as well as the
    // end of the stream. After a failure the caller gets the messages read so far, which is why
    // callers assert the count before indexing.
    if (!r || r->kind != FramedRead::Kind::kMessage) break;
    out.push_back(Framed{r->message});
  }
  return out;
}

// Builds a one-column batch "v" in which each row holds the same value. For "x" and two rows the
// offsets are 0, 1, 2 and the data is "xx". With `null` set, all rows are null but their offsets
// and data remain in place.
arrow::RecordBatchPtr LargeBinaryBatch(std::string_view value, bool null = false, int64_t rows = 1) {
  std::vector<int64_t> offsets(static_cast<size_t>(rows) + 1, 0);
  for (int64_t i = 1; i <= rows; ++i)
    offsets[static_cast<size_t>(i)] = static_cast<int64_t>(value.size()) * i;
  std::string data;
  for (int64_t i = 0; i < rows; ++i) data += value;
  // One byte of validity bits covers at most eight rows, so a null batch must not ask for more.
  // Batches without nulls pass no validity buffer at all.
  std::vector<uint8_t> validity{static_cast<uint8_t>(null ? 0 : 0xFF)};
  auto column = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::large_binary(), rows,
      {null ? Buf(validity) : nullptr, Buf(offsets), *arrow::Buffer::CopyOf(data)}, null ? rows : 0));
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::large_binary())}), rows,
                                   {column});
}

TEST(IpcStreamWriter, FinishingWritesTheEndMarkerOnce) {
  VectorSink schema_only;
  {
    // The writer lives in its own block because its destruction is what writes the end marker; the
    // sink is inspected only after that.
    auto w = IpcStreamWriter::Open(schema_only, IntBatch({})->schema());
    ASSERT_TRUE(w.has_value());
  }
  // The marker is eight bytes long, so cutting it off leaves the schema message alone, which
  // serves as the expected prefix for the explicit Finish below.
  const Bytes schema_bytes(schema_only.bytes().begin(), schema_only.bytes().end() - 8);
  EXPECT_EQ(Bytes(schema_only.bytes().end() - 8, schema_only.bytes().end()), kEndOfStream)
      << "dropping an unfinished writer finishes it";

  ScriptedSink sink;
  auto w = IpcStreamWriter::Open(sink, IntBatch({})->schema());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Finish().has_value());
  EXPECT_EQ(sink.data, Concat({schema_bytes, kEndOfStream}));
  EXPECT_EQ(sink.flushes, 1);
  // A repeated Finish succeeds, while a batch after finishing is refused. The data comparison at
  // the end of the test shows that neither adds bytes.
  ASSERT_TRUE((*w)->Finish().has_value());
  auto late = (*w)->WriteBatch(*IntBatch({1}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().ToString(), "IOError: writer already finished");
  // The arrow reaches the owning pointer inside the expected value, so this destroys the writer
  // while the sink still exists. Destruction after an explicit Finish must not add a second
  // marker.
  w->reset();
  EXPECT_EQ(sink.data, Concat({schema_bytes, kEndOfStream})) << "nothing more written";
}

TEST(IpcStreamWriter, MessagesAreAlignedAndMetadataRidesOnRecordBatchesOnly) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  // The indices 0 and 1 select "a" and "b". The dictionary values travel in a message of their own
  // between the schema and the batch, which gives the three messages asserted below.
  auto column = arrow::MakeArray(arrow::ArrayData::Make(type, 2, {nullptr, Buf<int32_t>({0, 1})}, 0,
                                                        0, {}, StringColumn({"a", "b"})->data()));
  auto batch = *arrow::RecordBatch::Make(arrow::schema({arrow::field("d", type)}), 2, {column});
  // The second entry has an empty value on purpose: it must still be written, so the batch carries
  // two entries and the map read back equals this one.
  const MetadataMap metadata{{"tazu_rpc.method", "m"}, {"empty", ""}};
  auto bytes = WriteOneBatchAs(*batch, batch->schema(), &metadata);
  ASSERT_TRUE(bytes.has_value());
  auto messages = Messages(*bytes);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].m().header_type(), fb::MessageHeader::Schema);
  EXPECT_EQ(messages[1].m().header_type(), fb::MessageHeader::DictionaryBatch);
  EXPECT_EQ(messages[1].m().custom_metadata(), nullptr);
  EXPECT_EQ(messages[2].m().header_type(), fb::MessageHeader::RecordBatch);
  ASSERT_NE(messages[2].m().custom_metadata(), nullptr);
  EXPECT_EQ(messages[2].m().custom_metadata()->size(), 2u);
  for (const auto& f : messages) {
    // The 8 is the continuation marker plus the length field. Metadata is padded so that prefix
    // and metadata together fill whole 64-byte blocks, for example 8 + 120 = 128, and the body
    // then starts on such a boundary.
    EXPECT_EQ((8 + f.message.metadata->size()) % 64, 0);
    // Bodies are whole blocks too, so the next message starts aligned. The schema message has no
    // body and passes with size 0.
    EXPECT_EQ(f.message.body->size() % 64, 0);
    EXPECT_EQ(f.m().version(), fb::MetadataVersion::V5);
  }
  // Read back: schema, batch with its map, end.
  MemorySource source(*bytes);
  auto reader = IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value());
  auto next = reader->NextMessage();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_TRUE((*next)->batch->Equals(*batch));
  EXPECT_EQ((*next)->metadata, metadata);
  // The end of the stream is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(reader->NextMessage()->has_value());
}

TEST(IpcStreamWriter, EmptyMetadataWritesTheSameBytesAsNone) {
  const MetadataMap empty;
  auto a = WriteOneBatchAs(*IntBatch({1, 2}), IntBatch({})->schema(), &empty);
  auto b = WriteOneBatchAs(*IntBatch({1, 2}), IntBatch({})->schema(), nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // An empty map must leave the metadata field out altogether, not write an empty vector. Index 1
  // is the batch because an Int32 column needs no dictionary message.
  EXPECT_EQ(Messages(*a)[1].m().custom_metadata(), nullptr);
}

TEST(IpcStreamWriter, DirectLargeBinaryPathLayout) {
  struct Case {
    size_t n;
    int64_t body_length;
  };
  // The body is 64 bytes for validity, 64 for the offsets, then the value rounded up to a multiple
  // of 64. A value of 65 bytes takes 128, giving 256; one of 1000 takes 1024, giving 1152. The
  // sizes 0, 64 and 65 sit on the edges of the rounding.
  for (const Case& c : std::vector<Case>{{0, 128}, {64, 192}, {65, 256}, {1000, 1152}}) {
    const std::string value(c.n, 'v');
    const MetadataMap metadata{{"k", "v"}};
    auto bytes = WriteOneBatchAs(*LargeBinaryBatch(value), LargeBinaryBatch(value)->schema(), &metadata);
    ASSERT_TRUE(bytes.has_value());
    auto messages = Messages(*bytes);
    ASSERT_EQ(messages.size(), 2u);
    const fb::Message& m = messages[1].m();
    EXPECT_EQ(m.body_length(), c.body_length) << c.n;
    const auto* buffers = m.header_as_RecordBatch()->buffers();
    ASSERT_EQ(buffers->size(), 3u);
    // The input column has no validity buffer, yet this path writes a one-byte bitmap, and the
    // first body byte is checked below to be 0xFF.
    EXPECT_EQ(buffers->Get(0)->length(), 1);
    EXPECT_EQ(buffers->Get(1)->offset(), 64);
    EXPECT_EQ(buffers->Get(2)->offset(), 128);
    EXPECT_EQ(buffers->Get(2)->length(), static_cast<int64_t>(c.n));
    const uint8_t* body = messages[1].message.body->data();
    EXPECT_EQ(body[0], 0xFF);
    int64_t end;
    // The two 64-bit offsets start at byte 64 of the body, so the second one, the end of the
    // value, is at byte 72.
    std::memcpy(&end, body + 72, 8);
    EXPECT_EQ(end, static_cast<int64_t>(c.n));
    // The padding after the value must be zero. For 65 bytes this checks body bytes 193 to 255;
    // for 0 and 64 there is no padding and the loop does not run.
    for (int64_t i = 128 + static_cast<int64_t>(c.n); i < c.body_length; ++i) EXPECT_EQ(body[i], 0);
    // Any reader decodes it as the one-row batch.
    MemorySource source(*bytes);
    auto reader = IpcStreamReader::Open(source);
    auto next = reader->NextMessage();
    ASSERT_TRUE(next.has_value() && next->has_value()) << next.error().ToString();
    EXPECT_TRUE((*next)->batch->Equals(*LargeBinaryBatch(value)));
    EXPECT_EQ((*next)->metadata, metadata);
  }
}

TEST(IpcStreamWriter, OtherLargeBinaryShapesTakeTheEncoder) {
  // Each of the three batches departs from the single-column, single-row, non-null shape in one
  // way: a second column here, a null value, or a second row.
  auto two_columns = *arrow::RecordBatch::Make(
      arrow::schema({arrow::field("v", arrow::large_binary()), arrow::field("w", arrow::large_binary())}),
      1, {LargeBinaryBatch("x")->column(0), LargeBinaryBatch("y")->column(0)});
  auto null_value = LargeBinaryBatch("x", true);
  for (const auto& batch : {null_value, LargeBinaryBatch("x", false, 2), two_columns}) {
    auto bytes = WriteOneBatchAs(*batch, batch->schema());
    ASSERT_TRUE(bytes.has_value());
    MemorySource source(*bytes);
    auto reader = IpcStreamReader::Open(source);
    auto next = reader->NextMessage();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_TRUE((*next)->batch->Equals(*batch));
  }
  // The null value keeps its null: validity bit clear, null count 1.
  auto messages = Messages(*WriteOneBatchAs(*null_value, null_value->schema()));
  // Validity bits are numbered from the lowest bit of each byte, so bit 0 of the first body byte
  // belongs to row 0.
  EXPECT_EQ(messages[1].message.body->data()[0] & 1, 0);
  EXPECT_EQ(messages[1].m().header_as_RecordBatch()->nodes()->Get(0)->null_count(), 1);
}

TEST(IpcStreamWriter, ShortInterruptedAndRefusingSinks) {
  auto batch = IntBatch({1, 2, 3});
  auto reference = WriteOneBatchAs(*batch, batch->schema());
  ASSERT_TRUE(reference.has_value());
  {
    ScriptedSink one_byte(1);
    // Armed before Open because Open already writes the schema message. It is armed again before
    // WriteBatch, so both the schema and the batch meet an interruption.
    one_byte.interrupt_next = true;
    auto w = IpcStreamWriter::Open(one_byte, batch->schema());
    ASSERT_TRUE(w.has_value());
    one_byte.interrupt_next = true;
    ASSERT_TRUE((*w)->WriteBatch(*batch).has_value());
    ASSERT_TRUE((*w)->Finish().has_value());
    // Equality with the reference shows that neither the one-byte writes nor the retries lost or
    // repeated a byte.
    EXPECT_EQ(one_byte.data, *reference);
  }
  // Accepting zero bytes without an error has to count as a failure, or the writer would retry
  // forever. It surfaces from Open, where the schema is written.
  ScriptedSink refusing(0);
  auto w = IpcStreamWriter::Open(refusing, batch->schema());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().ToString(), "ArrowError: Io error: failed to write whole buffer");
}

TEST(IpcStreamWriter, HugeDirectValueReachesTheSinkInBoundedWrites) {
  // 2.5 GiB of untouched anonymous memory: nothing is committed unless read.
  const size_t n = (size_t{5} << 29);
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto values = arrow::Buffer::Wrap(nullptr, p, static_cast<int64_t>(n));
  auto column = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::large_binary(), 1, {nullptr, Buf<int64_t>({0, static_cast<int64_t>(n)}), values}));
  auto batch = *arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::large_binary())}),
                                         1, {column});
  // Keeping the data would copy the whole 2.5 GiB into memory, so this sink only counts.
  ScriptedSink sink(SIZE_MAX, /*keep=*/false);
  {
    auto w = IpcStreamWriter::Open(sink, batch->schema());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->WriteBatch(*batch).has_value());
    ASSERT_TRUE((*w)->Finish().has_value());
  }
  // The mapping is released by hand, after the block above has destroyed the writer. The batch and
  // its buffer still point at this memory, so nothing may read them from here on.
  munmap(p, n);
  // This sink would accept a write of any size, so the bound on the size offered comes from the
  // writer.
  EXPECT_LE(sink.largest, kWriteChunkLimit);
  // The total exceeds the value because it also counts the schema, the batch's metadata, its
  // offsets and the end marker.
  EXPECT_GT(sink.total, n);
}

// Bytes the peer end of a socketpair can read right now, without waiting.
std::vector<uint8_t> ReadableNow(int fd) {
  std::vector<uint8_t> bytes;
  pollfd ready{fd, POLLIN, 0};
  // The zero timeout makes poll return at once, so an idle socket gives an empty result instead of
  // blocking the test. A closed peer also polls as ready, but then read returns 0 and the loop
  // ends.
  while (::poll(&ready, 1, 0) == 1) {
    uint8_t chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

// Returns consecutive byte values from `first`, wrapping after 255, so a lost or reordered byte
// shows up in a comparison. From here on `Bytes` names this function and hides the vector alias of
// the test helpers, which is why the code below spells out std::vector<uint8_t>.
std::vector<uint8_t> Bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// The gathered stream is the written one byte for byte; large stretches of
// the batch's own buffers are referenced, everything else is copied.
TEST(GatherOneBatchAs, TheWrittenStreamWithTheBatchsLargeBuffersReferenced) {
  // 50,000 values of four bytes make a 200,000-byte buffer, well beyond the small batch's twelve
  // bytes.
  std::vector<int32_t> many(50'000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int32_t>(i * 7);
  const auto wide = IntBatch(many);
  const std::string value(10'000, 'v');
  const auto strings = *arrow::RecordBatch::Make(arrow::schema({arrow::field("s", arrow::utf8())}),
                                                 2, {StringColumn({value, "short"})});
  const auto direct = LargeBinaryBatch(value);
  struct Case {
    const char* name;
    arrow::RecordBatchPtr batch;
    const uint8_t* referenced;  // a piece starts here; null: nothing is
  };
  // The expected addresses point into the batches' own buffers, so those batches must stay alive
  // through the loop. The slice starts at row 1,000 of four-byte values, hence 4,000 bytes into
  // the parent's buffer.
  const Case cases[] = {
      {"small batch", IntBatch({1, 2, 3}), nullptr},
      {"large column", wide, wide->column(0)->data()->buffers[1]->data()},
      // A slice is written from the middle of the parent's buffer.
      {"sliced column", wide->Slice(1'000, 40'000), wide->column(0)->data()->buffers[1]->data() + 4'000},
      {"large string values", strings, strings->column(0)->data()->buffers[2]->data()},
      {"direct large binary", direct, direct->column(0)->data()->buffers[2]->data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MetadataMap metadata{{"k", "v"}};
    auto written = WriteOneBatchAs(*c.batch, c.batch->schema(), &metadata);
    auto gathered = GatherOneBatchAs(c.batch, c.batch->schema(), &metadata);
    ASSERT_TRUE(written.has_value() && gathered.has_value());
    EXPECT_EQ(gathered->Join(), *written);
    EXPECT_EQ(gathered->size(), written->size());
    if (c.referenced == nullptr) {
      // With nothing referenced, all the copied parts lie in one continuous piece.
      EXPECT_EQ(gathered->pieces().size(), 1u);
      continue;
    }
    bool found = false;
    // Addresses are compared, not contents: a copy would hold equal bytes elsewhere and pass the
    // Join check, but not this one.
    for (std::span<const uint8_t> piece : gathered->pieces())
      found = found || piece.data() == c.referenced;
    EXPECT_TRUE(found);
  }

  // The value outlives the batch it was given; its pieces stay readable.
  GatheredBytes kept = [&] {
    auto batch = IntBatch(many);
    return *GatherOneBatchAs(batch, batch->schema());
  }();
  EXPECT_EQ(kept.Join(), *WriteOneBatchAs(*wide, wide->schema()));

  // Owned bytes are one piece.
  GatheredBytes owned(std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(owned.pieces().size(), 1u);
  EXPECT_EQ(owned.Join(), (std::vector<uint8_t>{1, 2, 3}));
  // An empty vector yields no piece at all, not one piece of length zero.
  EXPECT_TRUE(GatheredBytes(std::vector<uint8_t>{}).pieces().empty());
}

TEST(SocketSink, HoldsWhatFitsUntilFlushAndSendsALargerGatherAtOnceInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketSink sink(fds[0], 16);
  // The values run on from 0 to 34 across the three vectors, so the order in which they arrive can
  // be read from the bytes.
  const std::vector<uint8_t> a = Bytes(0, 10), b = Bytes(10, 20), c = Bytes(30, 5);

  ASSERT_TRUE(WriteAll(sink, a).has_value());
  EXPECT_EQ(sink.buffered(), 10u);
  EXPECT_TRUE(ReadableNow(fds[1]).empty());
  ASSERT_TRUE(sink.Flush().has_value());
  EXPECT_EQ(ReadableNow(fds[1]), a);

  // Behind buffered bytes, a gather that does not fit goes out at once.
  ASSERT_TRUE(WriteAll(sink, a).has_value());
  // Ten bytes are already held and the two pieces add 25, so the 35 bytes exceed the capacity of
  // 16. The held ones must go out first to keep the order.
  const std::span<const uint8_t> pieces[] = {b, c};
  ASSERT_TRUE(sink.WriteGather(pieces).has_value());
  EXPECT_EQ(sink.buffered(), 0u);
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(ReadableNow(fds[1]), expected);

  // A sink dropped unflushed sends nothing; a closed peer is an error.
  {
    SocketSink dropped(fds[0]);
    ASSERT_TRUE(WriteAll(dropped, c).has_value());
  }
  EXPECT_TRUE(ReadableNow(fds[1]).empty());
  ::close(fds[1]);
  // The write still succeeds with the peer closed because five bytes fit in the buffer. The error
  // can appear only when Flush tries to send them.
  ASSERT_TRUE(WriteAll(sink, c).has_value());
  EXPECT_FALSE(sink.Flush().has_value());
  ::close(fds[0]);
}

TEST(SocketSource, ServesSmallReadsFromOneReadAndLargeOnesDirectly) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::vector<uint8_t> sent = Bytes(0, 200);
  // Only 40 of the 200 bytes are sent at first, so the sizes of the next three reads are fixed: 4
  // + 32 + 4.
  ASSERT_EQ(::write(fds[1], sent.data(), 40), 40);
  SocketSource source(fds[0], 32);
  std::vector<uint8_t> got(200);
  // A small read fills the caller's memory and then the buffer, in one
  // read; the buffer serves the next.
  ASSERT_EQ(source.Read({got.data(), 4}).value(), 4u);
  // The caller asks for 100 bytes but gets just the 32 that are buffered. A read serves what is
  // held and does not go back to the socket to fill the rest.
  ASSERT_EQ(source.Read({got.data() + 4, 100}).value(), 32u);
  // With nothing buffered, a read as large as the buffer goes straight in.
  ASSERT_EQ(source.Read({got.data() + 36, 100}).value(), 4u);
  // Written only after the checks above, which would otherwise see more than 40 bytes. Closing the
  // writing end then lets the last read report the end.
  ASSERT_EQ(::write(fds[1], sent.data() + 40, 160), 160);
  ::close(fds[1]);
  size_t have = 40;
  while (have < 200) {
    const size_t n = source.Read({got.data() + have, 3}).value();
    ASSERT_GT(n, 0u);
    have += n;
  }
  EXPECT_EQ(got, sent);
  // Zero bytes with no error is how the end of the input is reported.
  EXPECT_EQ(source.Read({got.data(), 3}).value(), 0u);
  ::close(fds[0]);
}

TEST(BufferedSink, HoldsWhatFitsUntilFlushAndPassesALargerGatherOnInOrder) {
  ScriptedSink inner;
  BufferedSink sink(inner, 16);
  const std::vector<uint8_t> a = Bytes(0, 10), b = Bytes(10, 20), c = Bytes(30, 5);
  ASSERT_TRUE(WriteAll(sink, a).has_value());
  EXPECT_TRUE(inner.data.empty());
  ASSERT_TRUE(sink.Flush().has_value());
  EXPECT_EQ(inner.data, a);
  // Flushing hands the held bytes on and then flushes the inner sink as well.
  EXPECT_EQ(inner.flushes, 1);

  // Behind buffered bytes, a gather that does not fit goes on at once, and
  // a short-writing inner sink still gets every byte.
  ScriptedSink short_inner(3);
  BufferedSink behind(short_inner, 16);
  ASSERT_TRUE(WriteAll(behind, a).has_value());
  const std::span<const uint8_t> pieces[] = {b, c};
  ASSERT_TRUE(behind.WriteGather(pieces).has_value());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(short_inner.data, expected);
  // Spilling over the capacity is a plain write: the bytes move on, but the inner sink is not
  // flushed.
  EXPECT_EQ(short_inner.flushes, 0);

  // Dropped unflushed, nothing reaches the inner sink; a refusing one fails
  // the flush.
  ScriptedSink untouched;
  {
    BufferedSink dropped(untouched, 16);
    ASSERT_TRUE(WriteAll(dropped, c).has_value());
  }
  EXPECT_TRUE(untouched.data.empty());
  // The write to the buffer succeeds because five bytes fit. The flush then meets a sink that
  // takes zero bytes and must report it instead of looping.
  ScriptedSink refusing(0);
  BufferedSink failing(refusing, 16);
  ASSERT_TRUE(WriteAll(failing, c).has_value());
  EXPECT_FALSE(failing.Flush().has_value());
}

TEST(BufferedSource, ServesSmallReadsFromOneInnerReadAndLargeOnesDirectly) {
  const std::vector<uint8_t> sent = Bytes(0, 200);
  // The inner source gives at most 40 bytes per call, more than the buffer's 32, so the sizes
  // below show which of the two limits applied.
  ScriptedSource inner(sent, 40);
  BufferedSource source(inner, 32);
  std::vector<uint8_t> got(200);
  ASSERT_EQ(source.Read({got.data(), 4}).value(), 4u);
  // The first inner read filled the 32-byte buffer, and four of those bytes went to the caller,
  // leaving 28. The socket source differs: its first read brings in 4 + 32.
  ASSERT_EQ(source.Read({got.data() + 4, 100}).value(), 28u);
  EXPECT_EQ(inner.calls, 1);
  // With nothing buffered, a read as large as the buffer goes straight in.
  ASSERT_EQ(source.Read({got.data() + 32, 100}).value(), 40u);
  EXPECT_EQ(inner.calls, 2);
  size_t have = 72;
  while (have < 200) {
    const size_t n = source.Read({got.data() + have, 3}).value();
    ASSERT_GT(n, 0u);
    have += n;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(source.Read({got.data(), 3}).value(), 0u);
}

// What a transport behind the buffer learns of where the serve loop
// stands: bytes read ahead are the next request's, so its next wait is for
// the rest of one, not for one to begin.
TEST(BufferedSource, TellsItsSourceBetweenRequestsOnlyWhenNothingOfTheNextIsBuffered) {
  // Hands over all it has in one read if there is room, so the buffer reads ahead past the first
  // request, and records each state it is told.
  struct Recording final : public ByteSource {
    std::vector<uint8_t> bytes = Bytes(0, 10);
    std::vector<bool> told;
    std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override {
      const size_t n = std::min(buffer.size(), bytes.size());
      std::copy_n(bytes.begin(), n, buffer.begin());
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      return n;
    }
    void BetweenRequests(bool between) override { told.push_back(between); }
  } inner;
  BufferedSource source(inner, 32);
  source.BetweenRequests(true);
  std::vector<uint8_t> got(4);
  ASSERT_EQ(source.Read(got).value(), 4u);  // six more read ahead
  source.BetweenRequests(false);
  source.BetweenRequests(true);
  std::vector<uint8_t> rest(6);
  ASSERT_EQ(source.Read(rest).value(), 6u);
  source.BetweenRequests(false);
  source.BetweenRequests(true);
  // The first true is passed on because nothing is buffered. The second arrives with six bytes
  // held and is passed on as false. Once those are consumed, the last true goes through unchanged;
  // each false is passed on as it is.
  EXPECT_EQ(inner.told, (std::vector<bool>{true, false, false, false, true}));
}

TEST(WireHelpers, EmptyBatchAndLowercaseHex) {
  auto none = EmptyBatch(arrow::schema({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_columns(), 0);
  EXPECT_EQ((*none)->num_rows(), 0);
  // The column keeps its dictionary type at zero rows and does not turn into a plain column of its
  // value type.
  auto dict =
      EmptyBatch(arrow::schema({arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8()))}));
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ((*dict)->column(0)->type_id(), arrow::TypeId::kDictionary);
  EXPECT_EQ((*dict)->column(0)->length(), 0);
  EXPECT_EQ(LowercaseHex({}), "");
  // The zero byte checks that each byte gives two digits, with leading zeros kept.
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(LowercaseHex(bytes), "00ab7f");
}

}  // namespace
}  // namespace tazu_rpc::wire
