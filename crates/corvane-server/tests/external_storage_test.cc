// The gateway's external storage built from its configuration section and
// run against the object-store stub (which checks every presigned
// signature): uploads, fetches back, object keys, PUT statuses, the bucket
// check, and the start-up errors.
#include "corvane_server/external_storage/external_storage.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"

#include "s3_stub.h"
#include "tazu_rpc/wire/writer.h"
#include "tazu_rpc_s3/presigned_storage.h"
#include "test_support/shape.h"

namespace corvane_server::external_storage {
namespace {

using tazu_rpc_s3::testing::S3Stub;

// Settings that work against the stub as they are; tests change single fields to provoke one
// error. The credentials are in the section, so none are needed from the environment.
config::ExternalStorageConfig Section(const S3Stub& stub, std::string prefix = "exports/") {
  config::ExternalStorageConfig section;
  section.endpoint = stub.base();
  section.bucket = "data";
  section.prefix = std::move(prefix);
  section.access_key_id = tazu_rpc_s3::testing::kAccessKey;
  section.secret_access_key = tazu_rpc_s3::testing::kSecret;
  // Low enough that even the three short texts are sent to the bucket instead of staying inline.
  section.threshold_bytes = 1;
  return section;
}

// For settings that must be accepted. The error is read only when the expectation fails, and
// value() then throws, so the test ends instead of going on with an unbuilt storage.
ExternalStorage Build(const config::ExternalStorageConfig& section) {
  auto built = ExternalStorage::from_config(section);
  EXPECT_TRUE(built.has_value()) << built.error();
  return std::move(built).value();
}

// What follows the object's name when `text` is `before`, then a fresh
// object's name (a UUID's 36 characters and ".arrow"), then anything.
std::optional<std::string_view> AfterObjectName(std::string_view text, std::string_view before) {
  // For a text of "/data/exports/", 36 name characters and ".arrow?X", this returns "?X". An exact
  // match returns an empty view, which is not the same as nullopt for no match. The view points
  // into the caller's text, which must outlive it.
  constexpr size_t kUuid = 36;
  if (!text.starts_with(before)) return std::nullopt;
  text.remove_prefix(before.size());
  // substr shortens rather than throws when fewer than 36 characters are left, so the wanted
  // length is passed along as well.
  if (!test_support::OnlyOf(text.substr(0, kUuid), kUuid, "0123456789abcdef-")) return std::nullopt;
  text.remove_prefix(kUuid);
  if (!text.starts_with(".arrow")) return std::nullopt;
  return text.substr(6);
}

// One utf8 column named "t" with a row per text. The row count comes from the vector and must
// match the column that the builder finishes.
arrow::RecordBatchPtr Texts(const std::vector<std::string>& texts = {"a", "bb", "ccc"}) {
  arrow::StringBuilder builder;
  for (const std::string& text : texts) EXPECT_TRUE(builder.Append(text).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({arrow::field("t", arrow::utf8())}),
                                   static_cast<int64_t>(texts.size()), {*builder.Finish()});
}

TEST(GatewayStorage, BatchesGoToTheBucketAndComeBack) {
  S3Stub stub;
  // The large batch's values are sent from the batch's own memory, between
  // the stream's framing pieces.
  const auto large = Texts({"head", std::string(300'000, 'x'), "tail"});
  for (const bool compressed : {false, true}) {
    for (const auto& batch : {Texts(), large}) {
      SCOPED_TRACE(compressed ? "zstd" : "plain");
      SCOPED_TRACE(batch->num_rows());
      ExternalStorage storage = Build(Section(stub));
      // The storage is built without compression, so the plain pass needs no setting.
      if (compressed) storage.location.compression = 3;
      auto pointer = tazu_rpc::external::maybe_externalize_batch(batch, batch->schema(), nullptr,
                                                                 storage.location);
      ASSERT_TRUE(pointer.has_value()) << pointer.error().message;
      // The outer result is success or failure; the inner optional is empty when a batch was not
      // moved out, which would leave nothing to fetch below.
      ASSERT_TRUE(pointer->has_value());
      const std::string location = (*pointer)->metadata.at("tazu_rpc.location");
      const auto query = AfterObjectName(location, stub.base() + "/data/exports/");
      EXPECT_TRUE(query && query->starts_with("?X-Amz-")) << location;
      // Goes back through the pointer batch and its metadata, as a receiver would, so upload,
      // signed URL and decoding are checked together.
      auto resolved = tazu_rpc::external::resolve_external_location(
          (*pointer)->batch, (*pointer)->metadata, storage.location);
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
      EXPECT_TRUE(resolved->batch->Equals(*batch));
      // The stored encoding came back with the object.
      auto fetched = storage.location.fetcher->fetch_with_policy(location, std::nullopt, 1 << 20,
                                                                 storage.location.url_validator, 5);
      ASSERT_TRUE(fetched.has_value());
      EXPECT_EQ(fetched->compressed, compressed);
    }
  }
}

TEST(GatewayStorage, UploadUrlsAndObjectKeys) {
  S3Stub stub;
  struct Case {
    std::string prefix;
    std::string before;  // the object's name
  };
  // The prefix is joined as given: without a final slash, the object name follows "exports"
  // directly.
  for (const Case& c :
       {Case{"exports/", "/data/exports/"}, Case{"exports", "/data/exports"}, Case{"", "/data/"}}) {
    ExternalStorage storage = Build(Section(stub, c.prefix));
    auto urls = storage.upload_url_provider->generate_upload_url();
    ASSERT_TRUE(urls.has_value());
    // Cuts out the path between the base and the query. With a base of 21 characters and
    // "/data/exports/", the path has 14 + 36 + 6 = 56 characters and the question mark is at 77.
    const std::string path =
        urls->upload_url.substr(stub.base().size(), urls->upload_url.find('?') - stub.base().size());
    EXPECT_EQ(AfterObjectName(path, c.before), "") << path;
    // Both URLs name the same object with the same parameters and differ only in the signature,
    // which covers the HTTP method. If the marker were absent, both whole URLs would be compared,
    // and one of the two expectations would fail.
    const size_t signature = urls->upload_url.find("&X-Amz-Signature=");
    EXPECT_EQ(urls->upload_url.substr(0, signature), urls->download_url.substr(0, signature));
    EXPECT_NE(urls->upload_url, urls->download_url);
  }
}

TEST(GatewayStorage, PutStatusesAndSignatures) {
  S3Stub stub;
  const std::vector<uint8_t> payload = {1, 2, 3};
  // The stub takes the status to answer from the object's prefix, so each status needs its own
  // storage.
  for (const std::string status : {"201", "204"}) {
    ExternalStorage storage = Build(Section(stub, "status-" + status + "/"));
    EXPECT_TRUE(storage.location.storage->upload(payload, std::nullopt).has_value()) << status;
  }
  // The message names the object without its signed query.
  const auto refused = [&](std::string_view status, std::string_view prefix) {
    return "s3 PUT returned " + std::string(status) + " for " + stub.base() + "/data/" +
           std::string(prefix);
  };
  // A redirect is reported as a failed PUT and not followed.
  for (const auto& [status, text] : {std::pair{"302", "302 Found"}, std::pair{"403", "403 Forbidden"}}) {
    const std::string prefix = "status-" + std::string(status) + "/";
    ExternalStorage storage = Build(Section(stub, prefix));
    auto failed = storage.location.storage->upload(payload, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_type, "RuntimeError");
    // An empty rest means that the message stops right after ".arrow", so no query is attached.
    EXPECT_EQ(AfterObjectName(failed.error().message, refused(text, prefix)), "")
        << failed.error().message;
  }
  // The stub checks signatures: a wrong secret is refused, and the message
  // shows no part of the signed query.
  auto wrong = Section(stub);
  wrong.secret_access_key = "not the secret";
  auto forged = Build(wrong).location.storage->upload(payload, std::nullopt);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(AfterObjectName(forged.error().message, refused("403 Forbidden", "exports/")), "")
      << forged.error().message;
  EXPECT_EQ(forged.error().message.find("X-Amz"), std::string::npos);

  auto section = Section(stub);
  // No HTTP answer is expected from this port, so the message has neither a status nor a URL.
  section.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(Build(section).location.storage->upload(payload, std::nullopt).error().message,
            "s3 PUT failed");
}

TEST(GatewayStorage, OnlyTheBucketIsFetchedFrom) {
  S3Stub stub;
  ExternalStorage storage = Build(Section(stub));
  const auto& validator = storage.location.url_validator;
  // The validator judges where a URL points, not its signature: the "x" here would not pass the
  // stub.
  EXPECT_TRUE(validator(stub.base() + "/data/k?X-Amz-Signature=x").has_value());
  // This URL has the same host and port as the bucket, so the refusal must come from the path.
  auto outside = storage.location.fetcher->fetch_with_policy(
      stub.base() + "/fault/length/3?X-Amz-Signature=x", std::nullopt, 100, validator, 5);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "external location URL is not in this gateway's storage bucket");
}

TEST(GatewayStorage, StartUpSettingsAndErrors) {
  S3Stub stub;
  auto small = Section(stub);
  small.max_upload_bytes = 1000;
  small.threshold_bytes = 5000;  // no relation to the cap is required
  // The upload cap of 1000 also becomes the limit for fetched and for decompressed bytes, while
  // the threshold keeps its own value.
  ExternalStorage storage = Build(small);
  EXPECT_EQ(storage.location.max_fetch_bytes, 1000u);
  EXPECT_EQ(storage.location.max_decompressed_bytes, 1000u);
  EXPECT_EQ(storage.location.externalize_threshold_bytes, 5000u);
  EXPECT_EQ(storage.max_upload_bytes, 1000u);
  EXPECT_FALSE(storage.location.compression.has_value());
  EXPECT_EQ(storage.location.max_redirects, 5u);
  // One object does both jobs, so URLs handed to clients and the gateway's own uploads share their
  // settings. The cast is needed because the two pointers have different interface types.
  EXPECT_EQ(storage.upload_url_provider.get(),
            dynamic_cast<tazu_rpc::external::UploadUrlProvider*>(storage.location.storage.get()));

  auto no_key = Section(stub);
  no_key.access_key_id = "";
  EXPECT_EQ(ExternalStorage::from_config(no_key).error(),
            "external_storage needs credentials: set them in the configuration or AWS_ACCESS_KEY_ID");

  const std::string refusal =
      "external_storage.virtual_hosted_style needs a domain endpoint host that the bucket can prefix";
  // A bucket name cannot be put in front of an address, in IPv4 or bracketed IPv6 form, to make a
  // host name.
  for (const char* endpoint : {"http://127.0.0.1:9000", "http://[::1]:9000"}) {
    auto by_address = Section(stub);
    by_address.endpoint = endpoint;
    by_address.virtual_hosted_style = true;
    EXPECT_EQ(ExternalStorage::from_config(by_address).error(), refusal) << endpoint;
    by_address.virtual_hosted_style = false;  // path-style on addresses stays
    EXPECT_TRUE(ExternalStorage::from_config(by_address).has_value()) << endpoint;
  }
  auto slashed = Section(stub);
  slashed.endpoint = "https://s3.example.com";
  // A slash would end the host part of the URL, so this bucket is refused even on a domain
  // endpoint. Upper case is accepted below.
  slashed.bucket = "a/b";
  slashed.virtual_hosted_style = true;
  EXPECT_EQ(ExternalStorage::from_config(slashed).error(), refusal);
  slashed.bucket = "Data";
  EXPECT_TRUE(ExternalStorage::from_config(slashed).has_value());

  int made = 0;
  auto failing = ExternalStorage::from_config(
      Section(stub),
      [&]() -> std::expected<std::shared_ptr<tazu_rpc_s3::BlockingHttpClient>, std::string> {
        // The first call returns a real client and the second fails, so this covers a failure
        // after one client was already built. The factory's own text is replaced by the general
        // message.
        if (made++ == 0) return tazu_rpc_s3::BlockingHttpClient::New();
        return std::unexpected(std::string("no client"));
      });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), "could not build the object storage HTTP clients");
}

}  // namespace
}  // namespace corvane_server::external_storage
