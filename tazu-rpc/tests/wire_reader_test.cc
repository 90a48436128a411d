// IpcStreamReader and the framed-message reader over hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstring>

#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/request_limits.h"
#include "tazu_rpc/wire/writer.h"
#include "wire_test_util.h"

// The bytes that operator new hands to this thread while a
// ThreadAllocations is alive: a measure of work that does not depend on how
// busy the machine is. Every other allocation passes straight through.
namespace {

// Points at the counter of the innermost live ThreadAllocations on this thread, or is null when
// nothing is being counted. Its constant initial value lets operator new read it at any time, even
// while globals are still being constructed.
thread_local uint64_t* g_counted_bytes = nullptr;

// Counters nest like a stack: the constructor saves the counter in force and the destructor puts
// it back, so objects must end in reverse order and on the thread that made them. Bytes counted by
// an inner object are not added to the outer one.
class ThreadAllocations {
 public:
  ThreadAllocations() : outer_(g_counted_bytes) { g_counted_bytes = &bytes_; }
  ~ThreadAllocations() { g_counted_bytes = outer_; }
  // The thread's pointer refers to `bytes_` inside this very object, so a copy would not be the
  // one being counted, and its destructor would still reset the pointer.
  ThreadAllocations(const ThreadAllocations&) = delete;
  ThreadAllocations& operator=(const ThreadAllocations&) = delete;
  uint64_t bytes() const { return bytes_; }

 private:
  // Grows by the size of each request and is never lowered by a delete, so it measures the total
  // asked for and not the memory in use at one time.
  uint64_t bytes_ = 0;
  uint64_t* outer_;
};

// Adds the size the caller asked for, not what malloc rounds it to, and skips failed allocations.
// Returning `p` lets it wrap the allocation call, and with a null pointer the caller still decides
// how to fail.
void* Counted(void* p, std::size_t size) {
  if (p != nullptr && g_counted_bytes != nullptr) *g_counted_bytes += size;
  return p;
}

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a lack of memory, so an empty request takes
  // one byte. The counter still gets the requested 0.
  void* p = Counted(std::malloc(size == 0 ? 1 : size), size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  // posix_memalign accepts only powers of two that are multiples of the pointer size, so a smaller
  // alignment such as 4 is raised to that size.
  const auto alignment = std::max<std::size_t>(static_cast<std::size_t>(align), sizeof(void*));
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return Counted(p, size);
}

}  // namespace

// These replacements hold for the whole test program. They are replaced as one set because each
// block must come from malloc or posix_memalign, the two sources that the free() in the deletes
// below can release.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Calls malloc directly because Allocate throws, while this form has to report failure as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(size == 0 ? 1 : size), size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(size == 0 ? 1 : size), size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  // The aligned helper throws when memory runs out. An exception leaving a noexcept function would
  // end the program, so it is turned into the null that callers of this form expect.
  try {
    return AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// free() releases blocks from malloc and posix_memalign alike, so the size and alignment arguments
// of the other forms can be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace tazu_rpc::wire {
namespace {

using namespace testing;

// Gives the framed schema alone. The bytes are copied out before Finish, which writes the end
// marker, so tests can append further messages to them.
Bytes SchemaBytes(const arrow::SchemaPtr& schema) {
  VectorSink sink;
  auto writer = IpcStreamWriter::Open(sink, schema);
  EXPECT_TRUE(writer.has_value());
  Bytes out = sink.bytes();
  (*writer)->Finish();
  return out;
}

// The schema is taken from the first batch, so `batches` must not be empty. `metadata` may be
// shorter than `batches`: with one map and three batches, the second and third are written with a
// null pointer.
Bytes StreamOf(const std::vector<arrow::RecordBatchPtr>& batches,
               const std::vector<MetadataMap>& metadata = {}) {
  VectorSink sink;
  auto writer = IpcStreamWriter::Open(sink, batches[0]->schema());
  EXPECT_TRUE(writer.has_value());
  for (size_t i = 0; i < batches.size(); ++i) {
    EXPECT_TRUE((*writer)->WriteBatch(*batches[i], i < metadata.size() ? &metadata[i] : nullptr));
  }
  EXPECT_TRUE((*writer)->Finish());
  return sink.Take();
}

// Opens a reader and reads to the end; the first error.
RpcError FirstError(const Bytes& bytes) {
  MemorySource source(bytes);
  auto reader = IpcStreamReader::Open(source);
  if (!reader) return reader.error();
  auto drained = reader->DrainToEnd();
  if (!drained) return drained.error();
  // No case expects the type "none", so a stream that reads to its end without an error fails the
  // comparison and shows this text.
  return RpcError("none", "no error");
}

const Bytes kSchema = SchemaBytes(arrow::schema({arrow::field("i", arrow::int32())}));

// Declares a body and supplies it as zeros. A negative length is declared as given but comes with
// no body bytes, since a vector cannot have a negative size.
Bytes Schema(int64_t body_length) {
  return Frame(MessageBytes(1, body_length, [](auto& fbb) { return Int32Schema(fbb); }),
               Bytes(static_cast<size_t>(std::max<int64_t>(body_length, 0)), 0));
}

// Each case is read from its first byte until the first error, so a case about a later message
// starts with the valid `kSchema`. The error's type and text are both compared.
TEST(IpcStreamReader, MalformedInputsGiveTheirErrors) {
  const Bytes schema_message = MessageBytes(1, 0, [](auto& fbb) { return Int32Schema(fbb); });
  Bytes no_fields = MessageBytes(
      1, 0, [](auto& fbb) { return fb::CreateSchema(fbb, fb::Endianness::Little).Union(); });
  Bytes root_outside = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  Bytes negative_body = MessageBytes(3, -1, [](auto& fbb) { return Int32Batch(fbb, 0, {}); });
  // 4294967296 is 2^32, one above the cap for messages after the schema. No body follows, so the
  // refusal has to come from the announced number alone.
  Bytes huge_batch_body =
      MessageBytes(3, 4294967296, [](auto& fbb) { return Int32Batch(fbb, 0, {}); });
  Bytes half = Frame(schema_message);
  // Keeps the marker and length, 4 bytes each, and then half of the metadata they announce.
  half.resize(8 + schema_message.size() / 2);
  Bytes short_body = Schema(16);
  short_body.pop_back();
  Bytes tensor = MessageBytes(4, 0, [](auto& fbb) {
    auto t = fb::CreateInt(fbb, 32, true);
    std::vector<flatbuffers::Offset<fb::TensorDim>> dims{fb::CreateTensorDim(fbb, 1)};
    auto shape = fbb.CreateVector(dims);
    fb::Buffer data(0, 0);
    return fb::CreateTensor(fbb, fb::Type::Int, t.Union(), shape, 0, &data).Union();
  });
  // After the marker comes the little-endian length 0x01000001, which is 16777217, one byte above
  // the schema cap of 16 MiB.
  const Bytes cap_plus_one = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* type;
    std::string message;  // exact, or a prefix when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"empty", {}, "IPC", "empty IPC stream (no schema)"},
      {"end marker only", kEndOfStream, "IPC", "empty IPC stream (no schema)"},
      {"legacy end marker", {0, 0, 0, 0}, "IPC", "empty IPC stream (no schema)"},
      {"continuation only", {0xFF, 0xFF, 0xFF, 0xFF}, "IPC", "empty IPC stream (no schema)"},
      {"one byte", {0x01}, "IOError", "unexpected EOF in IPC message"},
      {"three bytes", {0x01, 0x02, 0x03}, "IOError", "unexpected EOF in IPC message"},
      {"marker and two bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, "IOError", "unexpected EOF in IPC message"},
      {"length without metadata", {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0}, "IOError", "unexpected EOF in message body"},
      {"half the metadata", half, "IOError", "unexpected EOF in IPC message"},
      {"metadata above the schema cap", cap_plus_one, "IPC",
       "IPC message header length 16777217 bytes exceeds cap 16777216 — refusing to allocate "
       "before parsing"},
      {"three metadata bytes", {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 1, 2, 3}, "IPC", "parse message header: ..."},
      {"root offset outside", Frame(root_outside), "IPC", "parse message header: ..."},
      {"schema body above cap",
       Frame(MessageBytes(1, 16777217, [](auto& fbb) { return Int32Schema(fbb); })), "IPC",
       "IPC message bodyLength 16777217 bytes exceeds cap 16777216 — refusing to allocate before "
       "parsing"},
      {"negative bodyLength", Frame(negative_body), "IPC", "IPC message has negative bodyLength (-1)"},
      {"body one byte short", short_body, "IOError", "unexpected EOF in message body"},
      {"record batch first",
       Frame(MessageBytes(3, 0, [](auto& fbb) { return Int32Batch(fbb, 0, {}); })), "IPC",
       "expected Schema, got RecordBatch"},
      {"unknown header first", Frame(MessageBytes(9, 0, nullptr)), "IPC",
       "expected Schema, got <UNKNOWN 9>"},
      {"field name not UTF-8",
       Frame(MessageBytes(1, 0, [](auto& fbb) { return Int32Schema(fbb, "a\xff"); })),
       "ProtocolError", "Invalid UTF-8 in IPC schema metadata"},
      {"schema without fields", Frame(no_fields), "IPC", "schema message has no fields vector"},
      {"record batch body above cap", Concat({kSchema, Frame(huge_batch_body)}), "IPC",
       "IPC message bodyLength 4294967296 bytes exceeds cap 4294967295 — refusing to allocate "
       "before parsing"},
      {"second schema", Concat({kSchema, Frame(schema_message)}), "IPC",
       "unexpected schema message mid-stream"},
      {"tensor", Concat({kSchema, Frame(tensor)}), "IPC", "unsupported message type Tensor"},
      {"unknown header later", Concat({kSchema, Frame(MessageBytes(6, 0, nullptr))}), "IPC",
       "unsupported message type <UNKNOWN 6>"},
      {"buffer past the body",
       Concat({kSchema,
               Frame(MessageBytes(3, 8,
                                  [](auto& fbb) {
                                    // The second buffer starts at 8 and is 1 byte long, so it ends
                                    // at 9 in a body of 8 bytes.
                                    return Int32Batch(fbb, 2, {fb::Buffer(0, 0), fb::Buffer(8, 1)});
                                  }),
                     Bytes(8, 0))}),
       "IPC", "IPC buffer descriptor exceeds message body"},
      {"negative buffer offset",
       Concat(
           {kSchema,
            Frame(MessageBytes(3, 8,
                               [](auto& fbb) {
                                 return Int32Batch(fbb, 2, {fb::Buffer(-1, 0), fb::Buffer(0, 8)});
                               }),
                  Bytes(8, 0))}),
       "IPC", "negative IPC buffer descriptor"},
      {"values shorter than the rows",
       Concat({kSchema,
               Frame(MessageBytes(3, 8,
                                  [](auto& fbb) {
                                    // Three Int32 rows need 12 bytes but the buffer holds 8. The
                                    // descriptor lies within the body and passes that check, so
                                    // the error comes from Arrow's own check of the column.
                                    return Int32Batch(fbb, 3, {fb::Buffer(0, 0), fb::Buffer(0, 8)});
                                  }),
                     Bytes(8, 0))}),
       "ArrowError", "Invalid argument error: column i: Int32 array: values buffer too short..."},
      // After a valid schema, eight bytes that announce 4 GiB of metadata:
      // refused when the bytes do not come, without reserving 4 GiB first.
      {"4 GiB metadata announced", Concat({kSchema, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "IOError", "unexpected EOF in message body"},
  };
  for (const Case& c : cases) {
    const RpcError e = FirstError(c.bytes);
    EXPECT_EQ(e.error_type, c.type) << c.name << ": " << e.ToString();
    // Three dots at the end mark a prefix, used where the rest of the text comes from the verifier
    // or Arrow. They are cut off before the comparison.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(e.message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.name << ": " << e.ToString();
    } else {
      EXPECT_EQ(e.message, c.message) << c.name;
    }
    // Errors found in the input must not look as if a remote side had sent them: traceback,
    // request id and kind all stay unset.
    EXPECT_TRUE(e.traceback.empty() && e.request_id.empty() && !e.error_kind);
  }
}

TEST(IpcStreamReader, MetadataLengthAtTheCapPassesTheCap) {
  // The length is 0x01000000, exactly 16777216. It is allowed, so the failure is only that no
  // metadata follows. An end before the first metadata byte is reported as "message body", one in
  // the middle of the metadata as "IPC message".
  const Bytes at_cap = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(FirstError(at_cap).message, "unexpected EOF in message body");
}

TEST(IpcStreamReader, AnnouncedMetadataCostsMemoryOnlyAsItArrives) {
  // 4 GiB - 1 announced, 20 MiB delivered: an error, quickly, without an
  // allocation of the announced size.
  Bytes bytes = Concat({kSchema, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
  // Some of the metadata arrives this time, hence the other end-of-input text below.
  bytes.resize(bytes.size() + (20u << 20), 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FirstError(bytes).message, "unexpected EOF in IPC message");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Serves its bytes and records the size of every read it is asked for: the
// room the reader has reserved at that moment.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override {
    // Logged before the copy, so the position is the number of bytes already served when the
    // reader asks.
    asked.push_back({position_, buffer.size()});
    // `position_` never passes the end, so the subtraction cannot wrap. Once everything is served
    // `n` is 0, which the reader takes as the end of input.
    const size_t n = std::min(buffer.size(), bytes_.size() - position_);
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::vector<std::pair<size_t, size_t>> asked;  // (position, size) of each read

 private:
  Bytes bytes_;
  size_t position_ = 0;
};

TEST(IpcStreamReader, DeclaredLengthsAreReservedSmallAndGrowAsBytesArrive) {
  // 4 GiB - 1 of metadata, and a body of 4 GiB - 1, announced; 300 KiB sent.
  const Bytes huge_metadata = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 4294967295 equals the cap, so the message is not refused for its size and the reader really
  // starts to read the body.
  const Bytes huge_body =
      Frame(MessageBytes(3, 4294967295, [](auto& fbb) { return Int32Batch(fbb, 0, {}); }));
  struct Case {
    const char* name;
    Bytes announced;
    const char* error;
  };
  const Case cases[] = {
      {"metadata", huge_metadata, "unexpected EOF in IPC message"},
      {"body", huge_body, "unexpected EOF in message body"},
  };
  for (const Case& c : cases) {
    // The offset where the announced bytes begin. Reads before it belong to the schema or to the
    // message's own header and are left out of the check.
    const size_t start = kSchema.size() + c.announced.size();
    Bytes bytes = Concat({kSchema, c.announced});
    bytes.resize(start + 300 * 1024, 'x');
    RecordingSource source(bytes);
    auto reader = IpcStreamReader::Open(source);
    ASSERT_TRUE(reader.has_value()) << c.name;
    auto next = reader->NextMessage();
    ASSERT_FALSE(next.has_value()) << c.name;
    EXPECT_EQ(next.error().message, c.error) << c.name;
    // Zero stands for "no read seen yet"; it takes the size of the first read at or past `start`.
    size_t first = 0;
    for (const auto& [position, size] : source.asked) {
      if (position < start) continue;
      if (first == 0) first = size;
      // Never more room than the 64 KiB start or the bytes already there.
      EXPECT_LE(size, std::max<size_t>(65536, position - start)) << c.name << " at " << position;
    }
    // Also requires that the first reservation is the full 64 KiB, so a reader that crept forward
    // in tiny reads would fail too.
    EXPECT_EQ(first, 65536u) << c.name;
  }
}

TEST(IpcStreamReader, ResolvesDictionariesAndEndsOnce) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  // The indexes 1, 0, 1 stand for "b", "a", "b". The dictionary travels as a message of its own,
  // which NextMessage has to take in before it returns the batch.
  auto dict = StringColumn({"a", "b"})->data();
  auto column = arrow::MakeArray(
      arrow::ArrayData::Make(type, 3, {nullptr, Buf<int32_t>({1, 0, 1})}, 0, 0, {}, dict));
  auto schema = arrow::schema({arrow::field("d", type)});
  auto batch = *arrow::RecordBatch::Make(schema, 3, {column});
  ScriptedSource source(StreamOf({batch}));
  auto reader = IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  auto first = reader->NextMessage();
  ASSERT_TRUE(first.has_value() && first->has_value()) << first.error().ToString();
  EXPECT_TRUE((*first)->batch->Equals(*batch));
  EXPECT_TRUE((*first)->metadata.empty());
  auto end = reader->NextMessage();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // Counting the source's calls shows that the reader remembers the end. Another read could block
  // on a live connection or take bytes of the stream that follows.
  const int calls = source.calls;
  EXPECT_FALSE(reader->NextMessage()->has_value());
  EXPECT_EQ(source.calls, calls) << "no read after the end";
}

// A dictionary is bounded like a message: its rows stay within int64 and
// its bytes (a Null dictionary's rows one bit each) within the stream's
// budget, and a batch that would use one past them never comes out.
TEST(IpcStreamReader, DictionariesStayWithinTheStreamsBudget) {
  const Bytes schema =
      Frame(MessageBytes(1, 0, [](auto& fbb) { return DictionarySchema(fbb, false); }));
  constexpr int64_t k62 = int64_t{1} << 62;
  constexpr int64_t k34 = int64_t{1} << 34;
  // One dictionary, a delta that extends it, a batch that uses index 0 and the end marker. Null
  // columns have no buffers, so even 2^62 rows make a tiny message and only the declared counts
  // matter.
  auto stream = [&](int64_t first, int64_t delta) {
    return Concat({schema, NullDictionaryFrame(first, false), NullDictionaryFrame(delta, true),
                   DictionaryIndexFrame(0), kEndOfStream});
  };
  const std::string over = "Ipc error: dictionary id 0 would take the stream's dictionaries to ";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: one batch, then the end
    int64_t dictionary_rows = 0;
  };
  // 2^62 rows at one bit each are 2^59 = 576460752303423488 bytes, so in the first two cases the
  // first dictionary is already refused. 2^34 rows are 2^31 bytes: two of them make 2^32, one over
  // the budget, and 8 rows fewer make exactly 4294967295.
  const std::vector<Case> cases = {
      {"2^62 + 2^62 Null rows", stream(k62, k62),
       over + "576460752303423488 bytes, over their budget of 4294967295 bytes"},
      {"Null rows summing to 2^63-1", stream(k62, k62 - 1),
       over + "576460752303423488 bytes, over their budget of 4294967295 bytes"},
      {"one byte past the budget", stream(k34, k34),
       over + "4294967296 bytes, over their budget of 4294967295 bytes"},
      {"exactly the budget", stream(k34, k34 - 8), "", 2 * k34 - 8},
  };
  for (const Case& c : cases) {
    MemorySource source(c.bytes);
    auto reader = IpcStreamReader::Open(source);
    ASSERT_TRUE(reader.has_value()) << c.name;
    auto next = reader->NextMessage();
    if (!c.error.empty()) {
      ASSERT_FALSE(next.has_value()) << c.name;
      EXPECT_EQ(next.error().error_type, "ArrowError") << c.name;
      EXPECT_EQ(next.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(next.has_value() && next->has_value()) << c.name << ": " << next.error().ToString();
    EXPECT_EQ((*next)->batch->column(0)->data()->dictionary->length, c.dictionary_rows) << c.name;
    EXPECT_FALSE(reader->NextMessage()->has_value()) << c.name;
  }
}

// Deltas once copied the whole dictionary so far each (160,000 deltas of
// eight values took 16 s of one core). The work is measured as the bytes
// the reading thread asks operator new for, which no load on the machine
// changes: with the dictionary growing in place, twice the deltas cost
// about twice the bytes; the old copies made it four times.
TEST(IpcStreamReader, TwiceTheDictionaryDeltasCostAboutTwiceTheBytes) {
  constexpr int kValues = 1'000;
  // Builds a stream of one dictionary of 1,000 values and `batches` deltas of the same size, reads
  // it and returns the bytes allocated while reading. The deltas all come before the only batch,
  // so a single NextMessage call works through all of them.
  auto replay = [](int batches) {
    Bytes bytes = Frame(MessageBytes(1, 0, [](auto& fbb) { return DictionarySchema(fbb, true); }));
    Bytes values(kValues);
    for (int i = 0; i < kValues; ++i) values[i] = static_cast<uint8_t>(i % 100);
    const Bytes first =
        DictionaryFrame(kValues, 0, false, {fb::Buffer(0, 0), fb::Buffer(0, kValues)}, values);
    const Bytes next =
        DictionaryFrame(kValues, 0, true, {fb::Buffer(0, 0), fb::Buffer(0, kValues)}, values);
    bytes.reserve(bytes.size() + next.size() * (batches + 1) + 64);
    bytes.insert(bytes.end(), first.begin(), first.end());
    for (int i = 0; i < batches; ++i) bytes.insert(bytes.end(), next.begin(), next.end());
    // Points at position 7 of the last delta: with 5,000 deltas that is index 5,000,007 in a
    // dictionary of 5,001,000 values.
    const Bytes last = DictionaryIndexFrame(kValues * batches + 7);
    bytes.insert(bytes.end(), last.begin(), last.end());

    MemorySource source(bytes);
    // Starts only after the input is built, so the large test buffers are not counted.
    const ThreadAllocations counted;
    auto reader = IpcStreamReader::Open(source);
    EXPECT_TRUE(reader.has_value());
    auto next_batch = reader->NextMessage();
    // Taken before the checks below, whose own allocations would otherwise be added.
    const uint64_t allocated = counted.bytes();
    EXPECT_TRUE(next_batch.has_value() && next_batch->has_value()) << next_batch.error().ToString();
    const arrow::ArrayData& column = *(*next_batch)->batch->column(0)->data();
    EXPECT_EQ(column.dictionary->length, kValues * (batches + 1));
    // Each block repeats the values i % 100, so position 7 of the last block holds 7. This shows
    // that the final delta was appended at the right place.
    EXPECT_EQ(column.dictionary->buffers[1]->data()[kValues * batches + 7], 7);
    return allocated;
  };
  const uint64_t once = replay(5'000);
  const uint64_t twice = replay(10'000);
  // Without this check, a counter that never moved would show up below only as a puzzling
  // comparison of zeros.
  ASSERT_GT(once, 0u) << "operator new was not counted";
  // Linear work gives a ratio near 2 and copying the whole dictionary each time one near 4, so the
  // limit of 3 separates them with room on both sides.
  EXPECT_LT(twice, 3 * once) << "5,000 deltas: " << once << " bytes, 10,000: " << twice << " bytes";
}

TEST(IpcStreamReader, SkipsNoneMessagesAndReadsBackToBackStreams) {
  auto b1 = IntBatch({1, 2});
  auto b2 = IntBatch({3});
  Bytes first = StreamOf({b1});
  // A NONE message inserted before the end marker of the first stream.
  const Bytes none = Frame(MessageBytes(0, 0, nullptr));
  // The end marker is the last 8 bytes of the stream, so this puts the extra message just in front
  // of it.
  first.insert(first.end() - 8, none.begin(), none.end());
  ScriptedSource source(Concat({first, StreamOf({b2})}), 5, 3);  // short and interrupted reads
  auto r1 = IpcStreamReader::Open(source);
  ASSERT_TRUE(r1.has_value()) << r1.error().ToString();
  auto m1 = r1->NextMessage();
  ASSERT_TRUE(m1.has_value() && m1->has_value());
  EXPECT_TRUE((*m1)->batch->Equals(*b1));
  // Moves the source past the first stream's end marker. The second reader starts where this one
  // stopped, so it can find its schema only if the first reader took no byte beyond that marker.
  ASSERT_TRUE(r1->DrainToEnd().has_value());
  auto r2 = IpcStreamReader::Open(source);
  ASSERT_TRUE(r2.has_value()) << r2.error().ToString();
  auto m2 = r2->NextMessage();
  ASSERT_TRUE(m2.has_value() && m2->has_value());
  EXPECT_TRUE((*m2)->batch->Equals(*b2));
  EXPECT_FALSE(r2->NextMessage()->has_value());
}

// A schema message seen again decodes to the very same (immutable) schema;
// one with dictionaries is decoded anew each time, so every stream registers
// its own dictionaries.
TEST(IpcStreamReader, RepeatedSchemasAreSharedAndDictionaryStreamsStillResolve) {
  // Source and reader end with the call, so the schema must stay valid without them.
  const auto open_schema = [](const Bytes& bytes) {
    MemorySource source(bytes);
    auto reader = IpcStreamReader::Open(source);
    EXPECT_TRUE(reader.has_value()) << reader.error().ToString();
    return reader ? reader->schema() : nullptr;
  };
  const Bytes ints = StreamOf({IntBatch({1})});
  const arrow::SchemaPtr first = open_schema(ints);
  // Compares the pointers, not the contents. Keeping `first` alive matters: a released schema's
  // address could be reused and make two separate schemas look the same.
  EXPECT_EQ(open_schema(ints), first);
  EXPECT_EQ(open_schema(StreamOf({IntBatch({2, 3})})), first);
  const arrow::SchemaPtr other = open_schema(StreamOf({IntBatch({1}, "j")}));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);

  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto column = arrow::MakeArray(arrow::ArrayData::Make(type, 2, {nullptr, Buf<int32_t>({1, 0})}, 0,
                                                        0, {}, StringColumn({"a", "b"})->data()));
  auto batch = *arrow::RecordBatch::Make(arrow::schema({arrow::field("d", type)}), 2, {column});
  const Bytes dictionary_stream = StreamOf({batch});
  // The second round reads a schema message that was seen before. It fails if the reader reuses
  // the earlier schema without registering the dictionary for the new stream.
  for (int round = 0; round < 2; ++round) {
    MemorySource source(dictionary_stream);
    auto reader = IpcStreamReader::Open(source);
    ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
    auto read = reader->NextMessage();
    ASSERT_TRUE(read.has_value() && read->has_value()) << "round " << round;
    EXPECT_TRUE((*read)->batch->Equals(*batch)) << "round " << round;
  }
}

TEST(IpcStreamReader, StreamsEndAtTheEndOfInputAndLegacyFramingReadsTheSame) {
  auto batch = IntBatch({4, 5, 6});
  Bytes full = StreamOf({batch});
  // Without its 8-byte end marker the stream simply stops after the batch. The next variant adds a
  // lone continuation marker with no length behind it, which also counts as an end.
  Bytes no_marker(full.begin(), full.end() - 8);
  Bytes dangling = Concat({no_marker, {0xFF, 0xFF, 0xFF, 0xFF}});
  // The legacy form: the same messages without continuation markers.
  Bytes legacy;
  {
    MemorySource src(full);
    // Takes the stream apart message by message and frames each one again without the marker. The
    // loop stops at the end marker, which is not a message, so the legacy form of it, a zero
    // length of four bytes, is added afterwards.
    for (;;) {
      auto framed = ReadFramedMessage(src, kMessageCap);
      ASSERT_TRUE(framed.has_value());
      if (framed->kind != FramedRead::Kind::kMessage) break;
      Bytes metadata(framed->message.metadata->data(),
                     framed->message.metadata->data() + framed->message.metadata->size());
      Bytes body(framed->message.body->data(),
                 framed->message.body->data() + framed->message.body->size());
      legacy = Concat({legacy, Frame(metadata, body, false)});
    }
    legacy = Concat({legacy, {0, 0, 0, 0}});
  }
  for (const Bytes* bytes : {&full, &no_marker, &dangling, &legacy}) {
    MemorySource source(*bytes);
    auto reader = IpcStreamReader::Open(source);
    ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
    auto m = reader->NextMessage();
    ASSERT_TRUE(m.has_value() && m->has_value()) << m.error().ToString();
    EXPECT_TRUE((*m)->batch->Equals(*batch));
    auto end = reader->NextMessage();
    ASSERT_TRUE(end.has_value()) << end.error().ToString();
    EXPECT_FALSE(end->has_value());
  }
}

TEST(IpcStreamReader, RepairsInvalidUtf8InBatchMetadataAndMarksIt) {
  auto batch = IntBatch({1});
  const std::vector<MetadataMap> metadata = {
      {{"k",
        "f\xff"
        "o"},
       {"ok", "fine"}},
      {{"\xc3\x28", "first"}, {"\xe2\x28", "second"}},  // two invalid 2-byte keys
      {{"plain", "text"}}};
  Bytes bytes = StreamOf({batch, batch, batch}, metadata);
  MemorySource source(bytes);
  auto reader = IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value());
  auto m1 = reader->NextMessage();
  ASSERT_TRUE(m1.has_value() && m1->has_value()) << m1.error().ToString();
  // The repaired value keeps its length of three, the valid pair stays as it was, and one extra
  // entry tells the receiver that the text was altered.
  const MetadataMap expected1 = {
      {"k", "???"}, {"ok", "fine"}, {std::string(kInvalidUtf8MarkerKey), "true"}};
  EXPECT_EQ((*m1)->metadata, expected1);
  auto m2 = reader->NextMessage();
  ASSERT_TRUE(m2.has_value() && m2->has_value());
  ASSERT_EQ((*m2)->metadata.size(), 2u);
  EXPECT_TRUE((*m2)->metadata.contains("??"));
  EXPECT_EQ((*m2)->metadata.at(std::string(kInvalidUtf8MarkerKey)), "true");
  auto m3 = reader->NextMessage();
  ASSERT_TRUE(m3.has_value() && m3->has_value());
  // The marker belongs to a single message: a clean batch after two repaired ones carries none.
  EXPECT_EQ((*m3)->metadata, (MetadataMap{{"plain", "text"}}));
}

TEST(IpcStreamReader, SourceErrorsBecomeIoErrors) {
  ScriptedSource source(StreamOf({IntBatch({1})}));
  // Lets the schema through and breaks off four bytes later, so Open succeeds and the failure
  // meets the reader in the middle of the next message's header.
  source.fail_after_bytes = static_cast<int64_t>(kSchema.size()) + 4;
  auto reader = IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value());
  auto next = reader->NextMessage();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().ToString(), "IOError: connection reset by peer");
  // A broken connection must not be mistaken for a proper end of the stream.
  EXPECT_FALSE(reader->finished());
}

// A source whose streams may hold at most `limit` bytes, as the serve loops
// bound the requests they read.
class BoundedSource final : public ByteSource {
 public:
  BoundedSource(const Bytes& bytes, uint64_t limit)
      : inner_(std::span<const uint8_t>(bytes)), limit_(limit) {}
  // Passes reads through without enforcing the limit, so a refusal in the test can only come from
  // the reader acting on message_limit().
  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override {
    return inner_.Read(buffer);
  }
  std::optional<uint64_t> message_limit() const override { return limit_; }
  // The bytes not yet handed out, which show how far the reader went before it refused.
  size_t left() const { return inner_.remaining().size(); }

 private:
  MemorySource inner_;
  uint64_t limit_;
};

// A framed batch of `rows` Int32 rows (zeros).
Bytes Int32Rows(int64_t rows) {
  // The validity buffer is empty and the values take 4 bytes per row, so 1,000 rows declare and
  // carry a body of 4,000 bytes.
  return Frame(
      MessageBytes(3, rows * 4,
                   [rows](auto& fbb) {
                     return Int32Batch(fbb, rows, {fb::Buffer(0, 0), fb::Buffer(0, rows * 4)});
                   }),
      Bytes(static_cast<size_t>(rows * 4), 0));
}

// What a message may hold is compared with the room its stream has left
// before any of its bytes beyond its metadata are read: the refusal names
// the bound, and the source stands where the refused body begins. The
// dictionaries a stream holds take their share of the same room.
TEST(IpcStreamReader, ABoundedSourceRefusesAMessagePastItsRoomBeforeReadingIt) {
  const Bytes dictionary_schema =
      Frame(MessageBytes(1, 0, [](auto& fbb) { return DictionarySchema(fbb, false); }));
  const Bytes big = Int32Rows(1000);  // a 4,000-byte body
  // Takes off the 8-byte prefix and the body. The bound covers metadata plus body but not the
  // prefix, so the limits below are written in terms of this number.
  const uint64_t big_metadata = big.size() - 8 - 4000;
  // 8 bytes of prefix, the metadata, 8 bytes of body.
  const Bytes index = DictionaryIndexFrame(0);
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t limit;
    std::string error;  // empty: the batch is read
    size_t unread = 0;  // bytes the source has not handed out after the refusal
  };
  // `unread` tells where the refusal fell. A body that is too large is refused after the metadata
  // was read, leaving the body and end marker; metadata that is too large is refused after the
  // 8-byte prefix. Null dictionaries cost a bit per row: 4,000 rows take 500 bytes of the 1,000
  // and fit, 9,000 take 1,125 and do not.
  const std::vector<Case> cases = {
      {"within the bound", Concat({kSchema, big, kEndOfStream}), 4000 + big_metadata, ""},
      {"one byte past it", Concat({kSchema, big, kEndOfStream}), 3999 + big_metadata,
       "ValueError: request message of " + std::to_string(4000 + big_metadata) +
           " bytes refused: a request may hold at most " + std::to_string(3999 + big_metadata) + " bytes",
       4000 + kEndOfStream.size()},
      {"metadata alone past it", Concat({kSchema, big}), big_metadata - 1,
       "ValueError: request message of " + std::to_string(big_metadata) +
           " bytes refused: a request may hold at most " + std::to_string(big_metadata - 1) + " bytes",
       big.size() - 8},
      // 875 bytes of dictionary leave less than the next message's metadata.
      {"dictionaries leave the room",
       Concat({dictionary_schema, NullDictionaryFrame(7000, false), index}), 1000,
       "ValueError: request message of " + std::to_string(index.size() - 16) +
           " bytes refused: a request may hold at most 1000 bytes",
       index.size() - 8},
      {"dictionaries within it",
       Concat({dictionary_schema, NullDictionaryFrame(4000, false), DictionaryIndexFrame(0), kEndOfStream}),
       1000, ""},
      {"a dictionary past the bound itself",
       Concat({dictionary_schema, NullDictionaryFrame(9000, false), DictionaryIndexFrame(0)}), 1000,
       "ArrowError: Ipc error: dictionary id 0 would take the stream's dictionaries to 1125 bytes, over "
       "their budget of 1000 bytes",
       DictionaryIndexFrame(0).size()},
  };
  // The schema itself fits every bound below.
  ASSERT_LT(kSchema.size() - 8, big_metadata);
  for (const Case& c : cases) {
    BoundedSource source(c.bytes, c.limit);
    auto reader = IpcStreamReader::Open(source);
    ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error().ToString();
    auto next = reader->NextMessage();
    if (c.error.empty()) {
      ASSERT_TRUE(next.has_value() && next->has_value()) << c.name << ": " << next.error().ToString();
      EXPECT_FALSE(reader->NextMessage()->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(next.has_value()) << c.name;
    EXPECT_EQ(next.error().ToString(), c.error) << c.name;
    // A refusal with the right text but after reading the body would fail here.
    EXPECT_EQ(source.left(), c.unread) << c.name;
  }
}

// A transport's own refusal, carried through the I/O layer as a payload, is
// the reader's error unchanged.
TEST(IpcStreamReader, ARefusalCarriedByTheSourceIsTheReadersError) {
  class Refusing final : public ByteSource {
   public:
    std::expected<size_t, io::IoError> Read(std::span<uint8_t>) override {
      // The refusal travels as the payload of an I/O error, since Read can return nothing else.
      // The reader has to unpack it instead of building a new error from the I/O kind.
      return std::unexpected(io::IoError::Wrapping(request_timed_out(std::chrono::seconds(3)),
                                                   io::IoErrorKind::kTimedOut));
    }
  } source;
  auto reader = IpcStreamReader::Open(source);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().ToString(),
            "IOError: request did not arrive within the request time limit of 3 s");
  // Callers have to be able to tell a refusal from an ordinary I/O failure, although both have the
  // type IOError, so that property must survive the trip through the reader too.
  EXPECT_TRUE(is_request_refusal(reader.error()));
}

}  // namespace
}  // namespace tazu_rpc::wire
