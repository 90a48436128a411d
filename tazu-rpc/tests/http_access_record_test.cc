#include "tazu_rpc/http/access_record.h"

#include <gtest/gtest.h>

#include "http_test_util.h"
#include "rpc_test_util.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {
namespace {

using testing::RecordingHook;

std::shared_ptr<server::RpcServer> ServerWith(std::shared_ptr<hooks::DispatchHook> hook) {
  auto builder = server::RpcServerBuilder::New("srv-1");
  if (hook) builder = std::move(builder).with_hook(hook);
  return std::move(builder).build();
}

TEST(HttpAccessRecord, StartsPairWithEndsAndTheRequestIdRule) {
  auto hook = std::make_shared<RecordingHook>();
  auto server = ServerWith(hook);
  const server::Request request =
      tazu_rpc::testing::MakeRequest(tazu_rpc::testing::Utf8Batch("a", "b"), "echo", "", "meta-id");
  struct Case {
    const char* header;  // x-request-id, or null
    const char* expected_id;
  } cases[] = {
      {nullptr, "meta-id"},
      {"", "meta-id"},
      {"caf\xC3\xA9", "meta-id"},
      {"hdr-id", "hdr-id"},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    if (c.header) headers.append("X-Request-Id", c.header);
    auto record = StreamAccessRecord::begin(*server, request, auth::AuthContext::Anonymous(),
                                            headers, "stream", "s-1", 77, request.batch.get());
    ASSERT_TRUE(record.has_value());
    record->statistics.input_batches = 1;
    HttpResponse response;
    const RpcError error("ValueError", "bad");
    finish_stream_record(std::move(record), &error, response);
    // The hook deferred nothing: no sink in the answer.
    EXPECT_FALSE(response.access_sink.has_value());
    const auto calls = hook->calls();
    const RecordingHook::Call& call = calls.back();
    EXPECT_TRUE(call.ended);
    EXPECT_EQ(call.info.request_id, c.expected_id);
    EXPECT_EQ(call.info.stream_id, "s-1");
    EXPECT_EQ(call.info.method_type, "stream");
    EXPECT_EQ(call.info.request_bytes, 77u);
    EXPECT_FALSE(call.info.request_data.empty());
    EXPECT_EQ(call.error, error);
    EXPECT_EQ(call.statistics.input_batches, 1u);
  }
  EXPECT_EQ(hook->calls().size(), 4u);

  // Without a hook there is no record.
  auto bare = ServerWith(nullptr);
  EXPECT_FALSE(StreamAccessRecord::begin(*bare, request, auth::AuthContext::Anonymous(), {},
                                         "unary", "", 1, nullptr));
}

TEST(HttpAccessRecord, DeferredWorkGetsTheBytesSentOrNothing) {
  auto hook = std::make_shared<RecordingHook>(/*defer=*/true);
  auto server = ServerWith(hook);
  const server::Request request =
      tazu_rpc::testing::MakeRequest(tazu_rpc::testing::EmptyParams(), "echo");
  auto answer = [&] {
    HttpResponse response;
    finish_stream_record(StreamAccessRecord::begin(*server, request, auth::AuthContext::Anonymous(),
                                                   {}, "unary", "", 0, nullptr),
                         nullptr, response);
    EXPECT_TRUE(response.access_sink.has_value());
    return response;
  };
  {
    HttpResponse compressed = answer();
    emit_deferred_access_records(compressed, 1200);
    EXPECT_FALSE(compressed.access_sink.has_value());
    HttpResponse plain = answer();
    emit_deferred_access_records(plain, 5000);
    // Emitting twice runs nothing more.
    emit_deferred_access_records(plain, 1);
    HttpResponse discarded = answer();  // dropped without being emitted
  }
  EXPECT_EQ(hook->flushed(), (std::vector<std::optional<uint64_t>>{1200, 5000, std::nullopt}));
}

}  // namespace
}  // namespace tazu_rpc::http
