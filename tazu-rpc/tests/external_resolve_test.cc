// Externalised batches fetched back: resolving pointers through fakes of the
// storage interfaces, decoding payloads under their caps (frames written by
// the zstd command too), checksums, stored streams written by node's
// apache-arrow, and the upload-URL schemas. Fails, not skips, without node or
// zstd.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "arrow/builder.h"
#include "rpc_test_util.h"
#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/external/upload_url.h"
#include "tazu_rpc/wire/writer.h"
#include "test_support/shape.h"

namespace tazu_rpc::external {
namespace {

// A file that cannot be opened yields an empty vector rather than an error, so callers check for
// emptiness or let the decoding fail.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The SHA-256 of exactly these bytes as hex text, in the form the location.sha256 key is compared
// with. For compressed payloads it matters whether the frame or the stream inside is passed.
std::string Hex(const std::vector<uint8_t>& bytes) {
  return crypto::Sha256Hex({std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

// Nullability is part of the schema, so batches with equal values but a different flag do not
// compare equal. Callers that compare with streams from node pass false.
arrow::RecordBatchPtr Ints(std::initializer_list<int32_t> values, bool nullable = true) {
  arrow::Int32Builder builder;
  for (int32_t v : values) EXPECT_TRUE(builder.Append(v).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int32(), nullable)}),
                                   static_cast<int64_t>(values.size()), {*builder.Finish()});
}

// Objects in memory: what the storage uploads, the fetcher serves. The
// fetcher checks each URL through the validator first, as a real one must.
class MemoryObjects final : public ExternalStorage, public Fetcher {
 public:
  // The bytes are stored as they arrive. The compression argument only sets the flag that a later
  // fetch reports, so the caller must already have compressed them. URLs are numbered by the
  // current object count, which makes the first upload on a fresh store end in /o/0.
  Result<std::string> upload(std::span<const uint8_t> payload, std::optional<int32_t> compression) override {
    std::lock_guard lock(mu_);
    const std::string url = "https://store.example/o/" + std::to_string(objects_.size());
    objects_[url] = FetchedPayload{{payload.begin(), payload.end()}, compression.has_value()};
    return url;
  }
  // Always fails, so code that resolved a pointer through this call instead of the one with a
  // validator would make the tests fail.
  Result<std::vector<uint8_t>> fetch(std::string_view, std::optional<int32_t>, uint64_t) override {
    return errors::Fail("RuntimeError", "not used");
  }
  // The order matters for what tests can observe. The request is recorded first, so even a refused
  // URL appears in `asked`. The validator comes next and its error returns at once, so
  // `vetted_hosts` holds accepted hosts only. The object is looked up last.
  Result<FetchedPayload> fetch_with_policy(std::string_view url, std::optional<int32_t>,
                                           uint64_t max_fetch_bytes, const UrlValidator& validator,
                                           uint64_t max_redirects) override {
    std::lock_guard lock(mu_);
    asked.push_back({std::string(url), max_fetch_bytes, max_redirects});
    TAZU_ASSIGN_OR_RETURN(VettedAddresses vetted, validate_external_url(validator, url));
    vetted_hosts.push_back(vetted.host);
    const auto found = objects_.find(std::string(url));
    if (found == objects_.end()) return errors::Fail("RuntimeError", "external GET returned 404");
    return found->second;
  }
  // Takes no lock, unlike upload and fetch_with_policy, so objects must be put in place before
  // anything fetches at the same time. An empty digest means that the fetcher worked none out.
  void put(const std::string& url, std::vector<uint8_t> bytes, bool compressed, std::string digest = "") {
    objects_[url] = FetchedPayload{std::move(bytes), compressed, std::move(digest)};
  }

  struct Ask {
    std::string url;
    uint64_t max_fetch_bytes;
    uint64_t max_redirects;
  };
  std::vector<Ask> asked;
  std::vector<std::string> vetted_hosts;

 private:
  std::mutex mu_;
  std::map<std::string, FetchedPayload> objects_;
};

// `objects` must stay declared before `config`: members are initialised in that order, and the
// initialiser of `config` reads `objects` through `this`. The one object serves as both storage
// and fetcher, so what is uploaded can be fetched back.
struct Fixture {
  std::shared_ptr<MemoryObjects> objects = std::make_shared<MemoryObjects>();
  ExternalLocationConfig config = [this] {
    auto config = ExternalLocationConfig::New(objects, objects);
    // The resolver answers every host with one fixed public address, so the validator runs its
    // real checks without a DNS lookup.
    config.url_validator = make_external_url_validator(
        [](std::string_view, uint16_t) -> std::expected<std::vector<net::IpAddress>, std::string> {
          return std::vector<net::IpAddress>{*net::IpAddress::Parse("8.8.8.8")};
        });
    config.max_fetch_bytes = 123'456;
    config.max_redirects = 2;
    return config;
  }();
};

// Takes a batch the whole way: prepare, upload, receive the pointer, resolve it. It runs once
// without compression and once with zstd level 3, and the outcome must be the same.
TEST(ExternalResolve, RoundTripsThroughStoragePlainAndCompressed) {
  for (const std::optional<int32_t> level : {std::optional<int32_t>(), std::optional<int32_t>(3)}) {
    SCOPED_TRACE(level ? "zstd" : "plain");
    Fixture f;
    f.config.compression = level;
    // The stored metadata includes an outdated source key. Resolving must replace it with the URL
    // that was really fetched.
    const MetadataMap given{{"keep", "stored"}, {"tazu_rpc.location.source", "stale"}};
    const auto batch = Ints({1, 2, 3});
    auto prepared = prepare_externalized_batch(batch, batch->schema(), &given, f.config, true);
    ASSERT_TRUE(prepared.has_value() && prepared->has_value());
    auto pointer = upload_prepared(std::move(**prepared), f.config);
    ASSERT_TRUE(pointer.has_value()) << pointer.error().message;
    // The pointer itself carries no rows; the data is found only through its location key.
    EXPECT_EQ(pointer->batch->num_rows(), 0);

    // The arriving pointer is altered to show how the two maps merge. For "keep" the stored value
    // wins over the pointer's, "extra" exists only on the pointer and survives, and the outdated
    // fetch time is overwritten.
    MetadataMap arriving = pointer->metadata;
    arriving["keep"] = "pointer";
    arriving["extra"] = "p";
    arriving["tazu_rpc.location.fetch_ms"] = "stale";
    auto resolved = resolve_external_location(pointer->batch, arriving, f.config);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_TRUE(resolved->batch->Equals(*batch));
    MetadataMap metadata = resolved->metadata;
    // Milliseconds with two decimals.
    const std::string& fetch_ms = metadata["tazu_rpc.location.fetch_ms"];
    // The size minus the position of the point counts the point and the digits after it. For
    // "12.34" that is 5 - 2 = 3, so exactly two decimals.
    EXPECT_TRUE(test_support::FitShape(fetch_ms, "#.#") && fetch_ms.size() - fetch_ms.find('.') == 3)
        << fetch_ms;
    // The fetch time differs from run to run, so it is removed before the remaining keys are
    // compared as a whole.
    metadata.erase("tazu_rpc.location.fetch_ms");
    EXPECT_EQ(metadata, (MetadataMap{{"keep", "stored"},
                                     {"extra", "p"},
                                     {"tazu_rpc.location.source", "https://store.example/o/0"}}));
    ASSERT_EQ(f.objects->asked.size(), 1u);
    EXPECT_EQ(f.objects->asked[0].max_fetch_bytes, 123'456u);
    EXPECT_EQ(f.objects->asked[0].max_redirects, 2u);
    EXPECT_EQ(f.objects->vetted_hosts, std::vector<std::string>{"store.example"});
  }
}

// Only the location key makes a batch a pointer. The source and sha256 keys alone trigger neither
// a fetch nor a checksum check, although "00" could not match any digest.
TEST(ExternalResolve, BatchesWithoutLocationPassUntouched) {
  Fixture f;
  const auto batch = Ints({7});
  const MetadataMap metadata{{"tazu_rpc.location.source", "https://x.example/"},
                             {"tazu_rpc.location.sha256", "00"}};
  auto resolved = resolve_external_location(batch, metadata, f.config);
  ASSERT_TRUE(resolved.has_value());
  // This compares the pointers, so the very same batch object must come back.
  EXPECT_EQ(resolved->batch, batch);
  EXPECT_EQ(resolved->metadata, metadata);
  EXPECT_TRUE(f.objects->asked.empty());
}

TEST(ExternalResolve, ChecksumsRefusalsAndFetchErrors) {
  Fixture f;
  auto stream = wire::WriteOneBatchAs(*Ints({1, 2}), Ints({1})->schema());
  ASSERT_TRUE(stream.has_value());
  f.objects->put("https://store.example/a", *stream, false);
  const auto pointer = *wire::EmptyBatch(Ints({1})->schema());
  // Pointer batch and configuration stay fixed, so the cases below differ only in their metadata
  // and in the object behind the URL.
  const auto resolve = [&](MetadataMap metadata) {
    return resolve_external_location(pointer, metadata, f.config);
  };

  // Without a digest nothing is checked.
  EXPECT_TRUE(resolve({{"tazu_rpc.location", "https://store.example/a"}}).has_value());
  // The right digest in other letters is a mismatch.
  std::string upper = Hex(*stream);
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto mismatch =
      resolve({{"tazu_rpc.location", "https://store.example/a"}, {"tazu_rpc.location.sha256", upper}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().error_type, "RuntimeError");
  EXPECT_EQ(mismatch.error().message, "external location checksum: SHA-256 mismatch (expected " +
                                          upper + ", got " + Hex(*stream) + ")");
  EXPECT_TRUE(resolve({{"tazu_rpc.location", "https://store.example/a"},
                       {"tazu_rpc.location.sha256", Hex(*stream)}})
                  .has_value());

  // The digest a fetcher worked out stands for a plain payload's stream. A
  // compressed payload's would be that of the frame: the stream is hashed.
  f.objects->put("https://store.example/hashed", *stream, false, std::string(64, 'f'));
  // The stored bytes are intact and the expected digest is the right one. The mismatch can only
  // come from comparing with the fetcher's 64 f's, which shows that a plain stream is not hashed
  // again.
  auto fetcher_digest = resolve({{"tazu_rpc.location", "https://store.example/hashed"},
                                 {"tazu_rpc.location.sha256", Hex(*stream)}});
  ASSERT_FALSE(fetcher_digest.has_value());
  EXPECT_NE(fetcher_digest.error().message.find("got " + std::string(64, 'f')), std::string::npos);
  // ZSTD_compressBound gives room for the worst case, and ZSTD_compress returns the size really
  // used. The resize cuts off the unused tail, which would otherwise count as part of the payload.
  std::vector<uint8_t> frame(ZSTD_compressBound(stream->size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), stream->data(), stream->size(), 3));
  f.objects->put("https://store.example/framed", frame, true, Hex(frame));
  EXPECT_TRUE(resolve({{"tazu_rpc.location", "https://store.example/framed"},
                       {"tazu_rpc.location.sha256", Hex(*stream)}})
                  .has_value());

  // A fetcher error passes unchanged; a refused URL is redacted in it.
  auto missing = resolve({{"tazu_rpc.location", "https://store.example/none"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "external GET returned 404");
  auto refused = resolve({{"tazu_rpc.location", "http://store.example/a?X-Amz-Signature=s"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "external location URL must be https://");
}

// Caps are inclusive: 1000 bytes pass under a cap of 1000 and fail under 999. For a frame the cap
// applies to the decoded output, so a small frame that expands to 1000 bytes is refused as well.
TEST(ExternalResolve, PayloadCapsAndTheZstdWindow) {
  const std::vector<uint8_t> data(1000, 'a');
  EXPECT_TRUE(decode_fetched_payload(data, false, 1000).has_value());
  auto over = decode_fetched_payload(data, false, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "external payload 1000 bytes exceeds max_decompressed_bytes=999");

  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  auto exact = decode_fetched_payload(frame, true, 1000);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(*exact, data);
  auto beyond = decode_fetched_payload(frame, true, 999);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "zstd decode: output exceeds max_decompressed_bytes=999");

  // Output larger than one 64 KiB step, and frames that are cut or not frames.
  const std::vector<uint8_t> big(300'000, 'b');
  std::vector<uint8_t> big_frame(ZSTD_compressBound(big.size()));
  big_frame.resize(ZSTD_compress(big_frame.data(), big_frame.size(), big.data(), big.size(), 1));
  // A failed decode becomes an empty vector, which differs from `big`, so the test fails without
  // reading the value of an error.
  EXPECT_EQ(decode_fetched_payload(big_frame, true, big.size()).value_or(std::vector<uint8_t>{}), big);
  // The cap of 1 << 20 is well above the 300,000 bytes of output, so only the four missing bytes
  // at the end can cause this error.
  EXPECT_EQ(decode_fetched_payload(std::span(big_frame).first(big_frame.size() - 4), true, 1 << 20)
                .error()
                .message,
            "zstd decode: incomplete frame");
  EXPECT_TRUE(decode_fetched_payload(data, true, 1 << 20).error().message.starts_with("zstd decode: "));
  EXPECT_FALSE(decode_fetched_payload({}, true, 1 << 20).has_value());

  struct Limit {
    uint64_t cap;
    int window_log;
  };
  // The limit is the smallest power of two that covers the cap, held between 19 and 31. 524,288 is
  // 2^19 and gives 19, one byte more gives 20. A cap of 1000 is raised to 19, and 2^40 is lowered
  // to 31.
  for (const Limit& l :
       {Limit{1000, 19}, Limit{524'288, 19}, Limit{524'289, 20}, Limit{1'073'741'824, 30},
        Limit{1'073'741'825, 31}, Limit{uint64_t{1} << 40, 31}}) {
    EXPECT_EQ(zstd_window_log_limit(l.cap), l.window_log) << l.cap;
  }
}

// Each test gets a directory named after the process id, so test processes running side by side do
// not share files. The script path is relative, so the tests must be started from the directory
// that contains tazu-rpc.
class WrittenElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tazu_rpc_external_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so the
    // directory is removed even when node is missing.
    ASSERT_EQ(Run("node tazu-rpc/tests/external_streams.mjs " + dir_.string()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static int Run(const std::string& command) { return std::system(command.c_str()); }

  std::filesystem::path dir_;
};

TEST_F(WrittenElsewhere, NodeStreamsAndZstdCommandFrames) {
  const std::vector<uint8_t> two = ReadFile(dir_ / "two_batches.arrows");
  ASSERT_FALSE(two.empty());
  auto first = deserialize_single_batch_with_metadata(two);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // apache-arrow writes the column as not nullable.
  EXPECT_TRUE(first->batch->Equals(*Ints({1, 2, 3}, false))) << first->batch->ToString();

  auto empty = deserialize_single_batch_with_metadata(ReadFile(dir_ / "schema_only.arrows"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_type, "RuntimeError");
  EXPECT_EQ(empty.error().message, "external batch stream is empty");

  // A frame of the zstd command (content size declared) resolves like ours.
  const std::string file = (dir_ / "two_batches.arrows").string();
  ASSERT_EQ(Run("zstd -q -19 -c " + file + " > " + file + ".zst"), 0);
  Fixture f;
  // The object is the compressed file, while the digest given below is that of the uncompressed
  // stream, because that is what gets hashed.
  f.objects->put("https://store.example/z", ReadFile(file + ".zst"), true);
  auto resolved = resolve_external_location(
      *wire::EmptyBatch(Ints({1})->schema()),
      {{"tazu_rpc.location", "https://store.example/z"}, {"tazu_rpc.location.sha256", Hex(two)}},
      f.config);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_TRUE(resolved->batch->Equals(*Ints({1, 2, 3}, false)));

  // Streamed through a pipe with --long=31 the frame declares a 2 GiB
  // window and no content size: refused under a small cap before anything
  // is allocated for it, decoded when the cap allows such a window.
  ASSERT_EQ(Run("cat " + file + " | zstd -q --long=31 -c > " + file + ".long"), 0);
  // Under the cap of 1,000,000 the window limit is 20, since 2^20 is the first power of two to
  // cover it, far below the 31 that the frame needs. A cap of 4 << 30 is 2^32, which is held at 31
  // and just admits the frame.
  const std::vector<uint8_t> long_frame = ReadFile(file + ".long");
  auto refused = decode_fetched_payload(long_frame, true, 1'000'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("zstd decode: ")) << refused.error().message;
  auto accepted = decode_fetched_payload(long_frame, true, uint64_t{4} << 30);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(*accepted, two);
}

// The count column is nullable, so a batch with a null count can be built against the schema. The
// response columns are all non-nullable, and the expiry is in microseconds with the UTC zone as
// part of its type.
TEST(UploadUrlSchemas, FieldsAndANullCount) {
  const auto params = upload_url_params_schema();
  ASSERT_EQ(params->num_fields(), 1);
  EXPECT_TRUE(params->field(0)->Equals(*arrow::field("count", arrow::int64(), true)));
  arrow::Int64Builder counts;
  ASSERT_TRUE(counts.AppendNull().has_value());
  auto null_count = arrow::RecordBatch::Make(params, 1, {*counts.Finish()});
  ASSERT_TRUE(null_count.has_value());

  EXPECT_TRUE(upload_url_response_schema()->Equals(*arrow::schema({
      arrow::field("upload_url", arrow::utf8(), false),
      arrow::field("download_url", arrow::utf8(), false),
      arrow::field("expires_at", arrow::timestamp(arrow::TimeUnit::kMicro, "UTC"), false),
  })));
  // This compares pointers, not contents, so callers must use Equals to compare these schemas.
  EXPECT_NE(upload_url_params_schema(), params);  // built anew on each call
}

}  // namespace
}  // namespace tazu_rpc::external
