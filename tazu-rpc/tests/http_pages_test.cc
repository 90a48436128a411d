// Pages and the upload-URL route: the landing form table, the status and
// health documents, describe escaping, the metadata route, the route table
// with and without its options, and the upload-URL table.
#include "tazu_rpc/http/pages.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "rpc_test_util.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/upload_url_route.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

using tazu_rpc::testing::ReadStreams;

// Methods are registered as zeta, alpha, mid, out of alphabetical order, so a page that lists them
// sorted cannot owe that to the order of registration. The handlers are placeholders: the tests
// here read the server's description or call other routes and do not run them.
std::shared_ptr<server::RpcServer> DemoServer() {
  auto rpc =
      server::RpcServerBuilder::New("srv-1").protocol_name("Demo.v1").protocol_version("1.2").build();
  auto unary = [](const server::Request&,
                  const server::CallContext&) -> Result<arrow::RecordBatchPtr> { return nullptr; };
  auto empty = arrow::schema({});
  // The text already contains an entity. Correct escaping must treat it as plain text and turn its
  // ampersand into &amp;amp; instead of leaving it alone.
  rpc->register_method(
      server::MethodInfo::unary("zeta", empty, empty, unary).with_doc("a < b && c > d &amp;"));
  rpc->register_method(server::MethodInfo::unary("alpha", empty, empty, unary));
  rpc->register_method(
      server::MethodInfo::stream(
          "mid", server::MethodKind::kProducer, empty,
          [](const server::Request&, const server::CallContext&) -> Result<stream::StreamResult> {
            return errors::Fail("RuntimeError", "unused");
          })
          .with_doc("\"quoted\""));
  return rpc;
}

// The target keeps its query while the path loses it, because routes match on the path and the
// landing form is chosen from the query. Without a question mark, find gives npos and substr
// returns the whole target.
HttpRequest Get(std::string target, std::optional<std::string> accept = std::nullopt) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  if (accept) request.headers.set("accept", *accept);
  return request;
}

std::string Text(const HttpResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Stands in for the server: matches, then calls the handler directly. When no route matches, the
// router's own status (404 or 405 in these tests) becomes an empty answer. The request is taken by
// value, so filling in its params does not touch the caller's copy.
HttpResponse Route(const Router& router, HttpRequest request) {
  Router::Match match = router.match(request.method, request.path);
  if (!match.route) return HttpResponse::Empty(match.status);
  request.params = match.params;
  return match.route->handler(request);
}

TEST(HttpPages, DocumentsAndLandingForms) {
  auto plain = *HttpStateBuilder().server(DemoServer()).build();
  // The documents are compared as whole strings, so the alphabetical order of their keys is part
  // of what is tested.
  EXPECT_EQ(health_json(*plain), R"({"protocol":"Demo.v1","server_id":"srv-1","status":"ok"})");
  // The version is empty although DemoServer sets protocol version 1.2. Worker, doc and version
  // are filled from the client script settings, as the configured state below shows.
  EXPECT_EQ(status_json(*plain),
            R"({"doc":"","lang":"cpp","oauth":false,"protocol":"Demo.v1","quindle_base":"https://quindle.example.com",)"
            R"("server_id":"srv-1","status":"ok","version":"","worker":""})");
  auth::oauth::OAuthResourceMetadata oauth;
  oauth.resource = "https://db.example.com/";
  oauth.authorization_servers = {"https://login.example.com"};
  auto configured = *HttpStateBuilder()
                         .server(DemoServer())
                         .oauth_resource_metadata(oauth)
                         .client_script({"Worker \"W\"", "doc\n", "1.0"})
                         .build();
  // The quotes in the worker name and the newline in the doc must come out as JSON escapes. Inside
  // the raw string, \n is a backslash and a letter, not a line break.
  EXPECT_EQ(status_json(*configured),
            R"({"doc":"doc\n","lang":"cpp","oauth":true,"protocol":"Demo.v1","quindle_base":"https://quindle.example.com",)"
            R"("server_id":"srv-1","status":"ok","version":"1.0","worker":"Worker \"W\""})");

  struct Form {
    std::string target;
    std::optional<std::string> accept;
    bool json;
  };
  // One query field must be exactly format=json: letter case counts, %3D is not decoded, and a
  // longer name or value does not match. A matching query wins even over an Accept of text/html.
  // Without it, a plain application/json asks for JSON, while other letter case, a stray control
  // byte or a list that starts with text/html gives the page.
  const std::vector<Form> forms = {
      {"/?format=json", std::nullopt, true},
      {"/?a=1&format=json&b=2", std::nullopt, true},
      {"/?a=1&format=json", std::nullopt, true},
      {"/?format=JSON", std::nullopt, false},
      {"/?format%3Djson", std::nullopt, false},
      {"/?myformat=json", std::nullopt, false},
      {"/?format=json2", std::nullopt, false},
      {"/", "application/json", true},
      {"/", "text/html,application/json;q=0.9", false},
      {"/", "Application/JSON", false},
      {"/", "application/json\x01", false},
      {"/", std::nullopt, false},
      {"/?format=json", "text/html", true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.target + " " + form.accept.value_or("-"));
    HttpResponse answer = landing_answer(*plain, Get(form.target, form.accept));
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.headers.first("cache-control").has_value());
    if (form.json) {
      EXPECT_EQ(answer.headers.first("content-type"), "application/json");
      EXPECT_EQ(Text(answer), status_json(*plain));
    } else {
      EXPECT_EQ(answer.headers.first("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(Text(answer), landing_page_asset());
    }
  }
  // The page keeps what browsers and its script rely on.
  const std::string_view page = landing_page_asset();
  // The ./?format=json piece is the request that the table above answers with the status document,
  // so the page and the route have to change together.
  for (std::string_view piece :
       {"<title>TAZU Worker</title>", R"(<meta name="tazu-landing-version" content="2">)",
        "./tazu-client.js?v=5", "./?format=json", "Could not load worker metadata ("}) {
    EXPECT_NE(page.find(piece), std::string_view::npos) << piece;
  }
  // Only the presence of the text is checked, not that the module really exports these names.
  for (std::string_view name :
       {"TazuClient", "TazuClientError", "httpConnect", "deserializeSchema",
        "schemaToArgumentSpecs", "deserializeAttachOptionSpecs", "TypeId", "FunctionType"}) {
    EXPECT_NE(client_module_asset().find(std::string(name)), std::string_view::npos) << name;
  }
}

TEST(HttpPages, DescribePageEscapesOnlyDocumentation) {
  auto state = *HttpStateBuilder().server(DemoServer()).build();
  // Rows are sorted by method name. The quotes in the documentation stay as they are, since only
  // <, > and & are replaced in this text.
  EXPECT_EQ(render_describe_page(*state),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>API reference</title></head><body>"
            "<h1>Demo.v1</h1><table><tr><th>method</th><th>type</th><th>doc</th></tr>"
            "<tr><td><code>alpha</code></td><td>unary</td><td></td></tr>"
            "<tr><td><code>mid</code></td><td>stream</td><td>\"quoted\"</td></tr>"
            "<tr><td><code>zeta</code></td><td>unary</td><td>a &lt; b &amp;&amp; c &gt; d &amp;amp;</td></tr>"
            "</table></body></html>");
  // With no methods, the table closes right after its heading row.
  auto bare =
      *HttpStateBuilder().server(server::RpcServerBuilder::New("s").protocol_name("P").build()).build();
  EXPECT_NE(render_describe_page(*bare).find("<th>doc</th></tr></table>"), std::string::npos);
}

TEST(HttpPages, RouteTableFollowsTheSettings) {
  auth::oauth::OAuthResourceMetadata oauth;
  oauth.resource = "https://db.example.com/";
  oauth.authorization_servers = {"https://login.example.com"};
  auto with = *HttpStateBuilder()
                   .server(DemoServer())
                   .url_prefix("/rpc")
                   .oauth_resource_metadata(oauth)
                   .client_script({"w", "d", "v"})
                   .build();
  auto router = build_router(with);
  HttpResponse metadata = Route(*router, Get("/rpc/.well-known/oauth-protected-resource"));
  EXPECT_EQ(metadata.status, 200);
  EXPECT_EQ(Text(metadata), *with->oauth_metadata_json);
  EXPECT_EQ(metadata.headers.first("cache-control"), "public, max-age=60");
  // Health stays at the root even with a prefix. The same name under /rpc is taken for a method
  // name, hence the 405 on the next line.
  EXPECT_EQ(Text(Route(*router, Get("/health"))), health_json(*with));
  EXPECT_EQ(Route(*router, Get("/rpc/health")).status, 405);  // a stream-less POST route's path
  EXPECT_EQ(Text(Route(*router, Get("/rpc", "application/json"))), status_json(*with));
  EXPECT_EQ(Route(*router, Get("/rpc/describe")).headers.first("content-type"),
            "text/html; charset=utf-8");
  HttpResponse script = Route(*router, Get("/rpc/tazu-client.js"));
  EXPECT_EQ(script.headers.first("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.headers.first("cache-control"), "public, max-age=3600");
  EXPECT_EQ(Text(script), client_module_asset());
  // The describe path is not handed on to the method route, even though that one takes POST.
  HttpRequest post_describe = Get("/rpc/describe");
  post_describe.method = "POST";
  EXPECT_EQ(Route(*router, post_describe).status, 405);

  // Turning a page off removes its route rather than answering with an empty page, which is why
  // the requests below end in the router's own 404 or 405.
  auto without = *HttpStateBuilder()
                      .server(DemoServer())
                      .serve_landing_page(false)
                      .serve_describe_page(false)
                      .serve_health(false)
                      .build();
  auto bare = build_router(without);
  EXPECT_EQ(Route(*bare, Get("/.well-known/oauth-protected-resource")).status, 404);
  EXPECT_TRUE(Route(*bare, Get("/.well-known/oauth-protected-resource")).body.empty());
  EXPECT_EQ(Route(*bare, Get("/")).status, 404);
  EXPECT_EQ(Route(*bare, Get("/tazu-client.js")).status, 405);  // taken for a method name
  // Without a provider, /__upload_url__/init is a stream call of that name.
  EXPECT_EQ(bare->match("POST", "/__upload_url__/init").route->segments[0], "{method}");
}

// Answers `count` locations from a clock of its own; fails or throws on
// the given call.
class CountingProvider final : public external::UploadUrlProvider {
 public:
  // The count goes up before the checks, so a failing or throwing call is counted too. Numbers
  // start at 1, which means a fail_on or throw_on of 0 never matches. The call number goes into
  // both URLs and the third value, so no two locations of a run are alike.
  Result<external::UploadUrl> generate_upload_url() override {
    const int n = ++calls;
    if (n == fail_on) return errors::Fail("IOError", "storage unavailable");
    if (n == throw_on) throw std::runtime_error("provider exploded");
    const std::string path = std::to_string(n) + std::string(pad, 'p');
    return external::UploadUrl{"https://put.example/" + path, "https://get.example/" + path,
                               1'700'000'000'000'000 + n};
  }
  // Runs on across requests; a test that sets fail_on or throw_on has to reset it to 0 first, or
  // the chosen call may already be past.
  int calls = 0;
  int fail_on = 0;
  int throw_on = 0;
  // Extra characters added to each of the two URLs, to make an answer outgrow a byte budget.
  size_t pad = 0;
};

// The two optionals tell three requests apart: an empty outer one sends no count column at all, an
// empty inner one sends the column with a null in it, and a number sends that number. The method
// goes into the batch metadata, so it can disagree with the route that receives it.
std::vector<uint8_t> UploadRequest(std::optional<std::optional<int64_t>> count,
                                   std::string method = "__upload_url__") {
  arrow::RecordBatchPtr batch;
  if (!count) {
    batch = *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
  } else {
    arrow::Int64Builder builder;
    EXPECT_TRUE((*count ? builder.Append(**count) : builder.AppendNull()).has_value());
    batch = *arrow::RecordBatch::Make(external::upload_url_params_schema(), 1, {*builder.Finish()});
  }
  MetadataMap metadata{
      {"tazu_rpc.method", method}, {"tazu_rpc.request_version", "1"}, {"tazu_rpc.request_id", "up-1"}};
  return *wire::WriteOneBatchAs(*batch, batch->schema(), &metadata);
}

TEST(HttpUploadUrl, Table) {
  auto provider = std::make_shared<CountingProvider>();
  auto state = *HttpStateBuilder().server(DemoServer()).upload_url_provider(provider).build();
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    std::string content_type;
    uint16_t status;
    int64_t rows;  // -1: an error answer
    std::optional<std::string> accept_max = std::nullopt;
  };
  const std::string arrow_type(kArrowStreamContentType);
  // Null, 0 and -5 are raised to one location and 250 is cut to 100, whereas a missing column is
  // an error. The content type must match exactly, so even a parameter or other letter case gives
  // 415. In the budget row, 100 locations hold roughly 5,400 bytes of values, two URLs of 23
  // characters and an 8-byte number each, well under 65536.
  const std::vector<Case> cases = {
      {"no count column", UploadRequest(std::nullopt), arrow_type, 400, -1},
      {"null count", UploadRequest(std::optional<int64_t>()), arrow_type, 200, 1},
      {"count 0", UploadRequest(0), arrow_type, 200, 1},
      {"count -5", UploadRequest(-5), arrow_type, 200, 1},
      {"count 3", UploadRequest(3), arrow_type, 200, 3},
      {"count 250", UploadRequest(250), arrow_type, 200, 100},
      {"parameter", UploadRequest(1), arrow_type + "; charset=utf-8", 415, -1},
      {"letter case", UploadRequest(1), "application/vnd.apache.arrow.STREAM", 415, -1},
      {"method mismatch", UploadRequest(1, "other"), arrow_type, 400, -1},
      {"within the client's budget", UploadRequest(100), arrow_type, 200, 100, "65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "POST";
    request.headers.set("content-type", c.content_type);
    if (c.accept_max) request.headers.set("tazu-accept-max-response-bytes", *c.accept_max);
    request.body = c.body;
    HttpResponse answer = upload_url_call(*state, request);
    EXPECT_EQ(answer.status, c.status);
    // This answer is plain text. It must be left out before ReadStreams, which expects Arrow data.
    if (c.status == 415) {
      EXPECT_EQ(Text(answer), "need arrow content type");
      continue;
    }
    auto streams = ReadStreams(answer.body);
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0].batches.size(), 1u);
    const auto& batch = streams[0].batches[0];
    // An error is still a readable Arrow stream; it is recognised by the log level in the batch's
    // metadata. Looking the key up first turns a missing one into a failed comparison instead of
    // an exception.
    if (c.rows < 0) {
      EXPECT_EQ(
          batch.metadata.contains("tazu_rpc.log_level") ? batch.metadata.at("tazu_rpc.log_level") : "",
          "EXCEPTION");
      continue;
    }
    EXPECT_FALSE(answer.headers.first(kRpcErrorHeader).has_value());
    EXPECT_TRUE(streams[0].schema->Equals(*external::upload_url_response_schema()));
    EXPECT_EQ(batch.batch->num_rows(), c.rows);
  }
  // The method mismatch names both methods.
  HttpRequest mismatch;
  // Method and path stay unset because the call goes straight to the handler and not through the
  // router.
  mismatch.headers.set("content-type", kArrowStreamContentType);
  mismatch.body = UploadRequest(1, "other");
  auto streams = ReadStreams(upload_url_call(*state, mismatch).body);
  EXPECT_EQ(streams[0].batches[0].metadata.at("tazu_rpc.log_message"),
            "Method mismatch: expected '__upload_url__', got 'other'");

  // Locations past the client's budget: the "ResponseTooLargeError" answer.
  HttpRequest large;
  large.headers.set("content-type", kArrowStreamContentType);
  large.headers.set("tazu-accept-max-response-bytes", "65536");
  large.body = UploadRequest(100);
  // 100 locations with two URLs of over 1000 characters each come to more than 200,000 bytes,
  // about three times the budget.
  provider->pad = 1000;
  streams = ReadStreams(upload_url_call(*state, large).body);
  EXPECT_NE(streams[0].batches[0].metadata.at("tazu_rpc.log_extra").find("ResponseTooLargeError"),
            std::string::npos);
  // The provider is shared by all requests in this test, so the padding has to go before the next
  // one.
  provider->pad = 0;

  // A provider failing on its third of five calls: 200, the error, no rows
  // and no error header.
  provider->calls = 0;
  provider->fail_on = 3;
  HttpRequest five;
  five.headers.set("content-type", kArrowStreamContentType);
  five.body = UploadRequest(5);
  HttpResponse failed = upload_url_call(*state, five);
  EXPECT_EQ(failed.status, 200);
  EXPECT_FALSE(failed.headers.first(kRpcErrorHeader).has_value());
  streams = ReadStreams(failed.body);
  // The two locations made before the failure are dropped; only the error batch is sent.
  ASSERT_EQ(streams[0].batches.size(), 1u);
  EXPECT_EQ(streams[0].batches[0].batch->num_rows(), 0);
  EXPECT_EQ(streams[0].batches[0].metadata.at("tazu_rpc.log_message"), "storage unavailable");
  // The loop stops at the failure, so the fourth and fifth calls are never made.
  EXPECT_EQ(provider->calls, 3);

  // A throwing provider is not caught by the route (the panic layer answers).
  provider->calls = 0;
  // Cleared so that the throw is the only fault left; the request for five is used again
  // unchanged.
  provider->fail_on = 0;
  provider->throw_on = 1;
  EXPECT_THROW(upload_url_call(*state, five), std::runtime_error);
}

}  // namespace
}  // namespace tazu_rpc::http
