// The presigned storage's failed PUTs against the object-store stub, as the
// operator reads them: where the store is, which bucket, why, and one line
// for a burst of them, on a clock the test moves.
#include "tazu_rpc_s3/presigned_storage.h"

#include <gtest/gtest.h>

#include <chrono>

#include "logging/log.h"
#include "s3_stub.h"

namespace tazu_rpc_s3 {
namespace {

using std::chrono::steady_clock;
using testing::S3Stub;

TEST(PresignedStorageFailures, ABurstOfFailedPutsIsLoggedOnce) {
  S3Stub stub;
  struct Row {
    const char* name;
    std::string endpoint;
    std::string reason;
  };
  const Row rows[] = {
      // The URLs below carry no valid signature, which the stub refuses.
      {"answering 403", stub.base(), "HTTP 403 Forbidden"},
      {"down", "http://127.0.0.1:1", "Couldn't connect to server (Connection refused)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::ScopedCapture capture;
    steady_clock::time_point now{};
    UploadSigner signer = [&](std::string_view bucket,
                              std::string_view key) -> tazu_rpc::Result<tazu_rpc::external::UploadUrl> {
      const std::string object = row.endpoint + "/" + std::string(bucket) + "/" + std::string(key);
      return tazu_rpc::external::UploadUrl{.upload_url = object + "?X-Amz-Signature=put",
                                           .download_url = object + "?X-Amz-Signature=get"};
    };
    PresignedS3Storage storage(default_blocking_client().value(), "data", "answers/", signer,
                               [&] { return now; });
    const std::vector<uint8_t> payload = {1, 2, 3};
    const auto fail = [&] { EXPECT_FALSE(storage.upload(payload, std::nullopt).has_value()); };
    const auto logged = [&] { return capture.sink().WithMessage(kPutFailedMessage); };

    fail();
    fail();
    now += logging::BurstLog::kQuiet - std::chrono::nanoseconds(1);
    fail();
    ASSERT_EQ(logged().size(), 1u);
    const logging::Event first = logged()[0];
    EXPECT_EQ(first.level, logging::Level::kWarn);
    EXPECT_EQ(first.target, "tazu_rpc.s3");
    // The store's origin alone: no object path, no signature.
    EXPECT_EQ(*first.field("endpoint"), row.endpoint);
    EXPECT_EQ(*first.field("bucket"), "data");
    EXPECT_EQ(*first.field("reason"), row.reason);
    EXPECT_EQ(*first.field("suppressed"), "0");

    // The next burst's line counts what the first one stood for.
    now += std::chrono::nanoseconds(1);
    fail();
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(*logged()[1].field("suppressed"), "2");
    EXPECT_EQ(*logged()[1].field("reason"), row.reason);
  }
}

}  // namespace
}  // namespace tazu_rpc_s3
