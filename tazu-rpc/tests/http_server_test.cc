#include "tazu_rpc/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <latch>

#include <gtest/gtest.h>

#include "flood_peers.h"
#include "http_test_util.h"
#include "logging/log.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/outer_layer.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"
#include "test_support/shape.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;
using testing::Body;
using testing::Header;
using testing::Raw;
using testing::RawAfterAnswer;
using testing::RawReply;
using testing::RunTool;
using testing::Status;

// A POST that asks the server to close afterwards, unless `keep_alive`.
std::string Post(std::string_view path, std::string_view body, std::string extra = "",
                 bool keep_alive = false) {
  if (!keep_alive) extra += "Connection: close\r\n";
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kArrowStreamContentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
         std::string(body);
}

std::string fmt_hex(size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", n);
  return buffer;
}

std::string Chunked(std::string_view path, size_t length) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
         fmt_hex(length) + "\r\n" + std::string(length, 'c') + "\r\n0\r\n\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpStateBuilder builder, bool add_routes = true, ServeOptions options = {},
             std::function<void(Router&)> more_routes = {}) {
    auto runtime = runtime::Runtime::New({.io_threads = io_threads_});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = *runtime;
    auto state = std::move(builder).server(server::RpcServerBuilder::New("srv").build()).build();
    ASSERT_TRUE(state.has_value()) << state.error().ToString();
    state_ = *state;
    router_ = build_layered_router(state_);
    if (add_routes) AddRoutes(*router_);
    if (more_routes) more_routes(*router_);
    auto listener = HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    port_ = listener->local_address().port();
    served_ = runtime_->spawn_blocking_future(
        [this, options, listener = std::make_shared<HttpListener>(std::move(*listener))]() mutable {
          return serve(*runtime_, std::move(*listener), router_, token_, options);
        });
  }

  void AddRoutes(Router& router) {
    const std::string prefix = state_->url_prefix;
    auto echo = [this](HttpRequest& r) {
      HttpResponse response;
      response.headers.set("content-type", kArrowStreamContentType);
      response.headers.set("seen-method", r.params.count("method") ? r.params["method"] : "");
      response.headers.set("seen-protocol", r.params.count("protocol") ? r.params["protocol"] : "");
      response.headers.set("seen-request-id", r.headers.first("x-request-id").value_or(""));
      response.headers.set("seen-host", r.headers.first("host").value_or(""));
      response.body = r.body;
      echoes_++;
      return response;
    };
    router.add("POST", prefix + "/{method}", echo);
    router.add("POST", prefix + "/{protocol}/{method}", echo);
    router.add("POST", prefix + "/{method}/init", echo);
    router.add("POST", "/health", echo);
    router.add("POST", prefix + "/test/held", [this](HttpRequest&) {
      entered_.count_down();
      release_.wait();
      return HttpResponse::Text(200, "held");
    });
    router.add("POST", prefix + "/test/throw",
               [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    router.add("GET", prefix + "/test/large", [](HttpRequest& r) {
      HttpResponse response;
      response.headers.set("content-type", kArrowStreamContentType);
      response.body.assign(std::stoul(std::string(r.headers.first("size").value_or("0"))), 'a');
      return response;
    });
    // An answer with a header value longer than a field may be.
    router.add("GET", prefix + "/test/unwritable", [](HttpRequest&) {
      HttpResponse response = HttpResponse::Empty(200);
      response.headers.set("x-huge", std::string(70'000, 'h'));
      return response;
    });
    router.add_root("GET", "/healthz", [](HttpRequest&) { return HttpResponse::Empty(204); });
  }

  void Release() {
    if (!released_.exchange(true)) release_.count_down();
  }

  void TearDown() override {
    if (!runtime_) return;
    Release();
    token_.cancel();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(served_.get().has_value());
    }
    runtime_->shutdown();
  }

  std::string Curl(const std::string& args) {
    std::vector<uint8_t> out = RunTool("curl -s -S -i " + args);
    return std::string(out.begin(), out.end());
  }
  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  size_t io_threads_ = 2;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<const HttpState> state_;
  std::shared_ptr<Router> router_;
  runtime::CancellationToken token_;
  std::future<Result<void>> served_;
  uint16_t port_ = 0;
  std::latch entered_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
  std::atomic<int> echoes_{0};
};

TEST_F(HttpServerTest, RoutingWithAndWithoutAPrefix) {
  for (const char* prefix : {"", "/rpc"}) {
    SCOPED_TRACE(prefix);
    Start(HttpStateBuilder().url_prefix(prefix));
    const std::string p = prefix;
    struct Case {
      std::string request;
      int status;
      const char* method;
      const char* protocol;
    } cases[] = {
        {Post(p + "/echo", "x"), 200, "echo", ""},
        {Post(p + "/svc/echo", "x"), 200, "echo", "svc"},
        {Post(p + "/echo/init", "x"), 200, "echo", ""},
        {Post(p + "/a%20b", "x"), 200, "a b", ""},
        {Post(p + "/a/b/c/d", "x"), 404, nullptr, nullptr},
        {Post(p + "/%FF", "x"), 400, nullptr, nullptr},
        {"GET " + p + "/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, nullptr, nullptr},
        {"OPTIONS " + p + "/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 204, nullptr, nullptr},
        {"OPTIONS " + p + "/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTAZU-Accept-Max-Response-Bytes: 1\r\n\r\n",
         400, nullptr, nullptr},
    };
    for (const Case& c : cases) {
      RawReply reply = Raw(port_, c.request, 2);
      EXPECT_EQ(Status(reply.bytes), c.status) << c.request;
      if (c.method) {
        EXPECT_EQ(Header(reply.bytes, "seen-method"), c.method);
        EXPECT_EQ(Header(reply.bytes, "seen-protocol"), c.protocol);
      }
      // Everything here passed the outer layer.
      EXPECT_EQ(Header(reply.bytes, "tazu-supported-encodings"), "zstd, gzip") << c.request;
    }
    if (!p.empty()) {
      EXPECT_EQ(Status(Raw(port_, Post("/echo", "x"), 2).bytes), 404);
    }
    TearDown();
    runtime_.reset();
    token_ = runtime::CancellationToken();
  }
}

TEST_F(HttpServerTest, LayerOrderAndTheThreeSizeMessages) {
  Start(HttpStateBuilder().max_request_bytes(100).transport_body_limit(1000).request_timeout(300ms));
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
    // Capability headers of the outer layer; the request id is added only to
    // answers that passed the layer's size checks.
    bool outer_headers;
    bool request_id;
  } cases[] = {
      {"limit layer", Post("/echo", std::string(1001, 'x')), 413, "length limit exceeded", false, false},
      {"declared", Post("/echo", std::string(101, 'x')), 413,
       "Request body of 101 bytes exceeds advertised max_request_bytes=100", true, false},
      {"chunked 101", Chunked("/echo", 101), 413,
       "Request body of 101 bytes exceeds advertised max_request_bytes=100", true, false},
      {"chunked 102", Chunked("/echo", 102), 413,
       "Request body exceeds advertised max_request_bytes=100", true, false},
      {"at the limit", Post("/echo", std::string(100, 'x')), 200, nullptr, true, true},
      {"panic", Post("/test/throw", ""), 500, "Service panicked", false, false},
      // The method "health" of protocol svc is size-checked; /health itself is not.
      {"svc health", Post("/svc/health", std::string(101, 'x')), 413,
       "Request body of 101 bytes exceeds advertised max_request_bytes=100", true, false},
      {"health", Post("/health", std::string(101, 'x')), 200, nullptr, true, true},
      {"root route", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 204, nullptr,
       false, false},
      // Routes outside the layers still read a bounded body.
      {"root route body", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       413, "length limit exceeded", false, false},
  };
  for (const Case& c : cases) {
    RawReply reply = Raw(port_, c.request, 2);
    EXPECT_EQ(Status(reply.bytes), c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(Body(reply.bytes), c.body) << c.name;
    }
    EXPECT_EQ(!Header(reply.bytes, "x-request-id").empty(), c.request_id) << c.name;
    EXPECT_EQ(!Header(reply.bytes, "tazu-max-request-bytes").empty(), c.outer_headers) << c.name;
  }
  // The timeout's 408 carries no outer headers and closes the connection.
  RawReply timed_out = Raw(port_, Post("/test/held", ""), 5);
  EXPECT_EQ(Status(timed_out.bytes), 408);
  EXPECT_TRUE(timed_out.closed);
  EXPECT_TRUE(Header(timed_out.bytes, "x-request-id").empty());
}

TEST_F(HttpServerTest, EqualLimitsAndFraming) {
  Start(HttpStateBuilder().max_request_bytes(100).transport_body_limit(100));
  EXPECT_EQ(Body(Raw(port_, Post("/echo", std::string(101, 'x')), 2).bytes), "length limit exceeded");
  RawReply chunked = Raw(port_, Chunked("/echo", 101), 2);
  EXPECT_EQ(Body(chunked.bytes), "Request body exceeds advertised max_request_bytes=100");
  EXPECT_TRUE(chunked.closed);
  // Lengths that frame nothing are refused at parse and the connection closed.
  for (const char* length : {"+5", "-5", "5 5", "5\r\nContent-Length: 6"}) {
    RawReply reply = Raw(
        port_,
        std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\nhello!",
        2);
    EXPECT_EQ(Status(reply.bytes), 400) << length;
    EXPECT_TRUE(reply.closed) << length;
  }
  // Pipelined requests are answered in order on one connection.
  RawReply pipelined = Raw(port_, Post("/first", "1", "", true) + Post("/second", "22"), 2);
  const size_t second = pipelined.bytes.find("HTTP/1.1", 10);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(Header(pipelined.bytes.substr(0, second), "seen-method"), "first");
  EXPECT_EQ(Header(pipelined.bytes.substr(second), "seen-method"), "second");
}

TEST_F(HttpServerTest, HeadsIdsCapsAndCompression) {
  Start(HttpStateBuilder().max_request_bytes(1 << 20).cors_origins("https://app.example").request_timeout(2s));
  // Heads up to 128 KiB are read, whatever the size of one field; larger
  // heads get 431 and the connection is closed.
  std::string many_fields;
  for (int i = 0; i < 30; ++i)
    many_fields += "x-f" + std::to_string(i) + ": " + std::string(4'000, 'f') + "\r\n";
  const struct {
    const char* name;
    std::string fields;
    int status;
  } heads[] = {
      {"one 64,000-byte field", "x-big: " + std::string(64'000, 'h') + "\r\n", 200},
      {"one 100,000-byte field", "x-big: " + std::string(100'000, 'h') + "\r\n", 200},
      {"one 130,000-byte field", "x-big: " + std::string(130'000, 'h') + "\r\n", 200},
      {"30 fields of 4,000 bytes", many_fields, 200},
      {"one 140,000-byte field", "x-big: " + std::string(140'000, 'h') + "\r\n", 431},
      {"two 66,000-byte fields",
       "x-a: " + std::string(66'000, 'a') + "\r\nx-b: " + std::string(66'000, 'b') + "\r\n", 431},
  };
  for (const auto& head : heads) {
    RawReply reply = Raw(port_, Post("/echo", "x", head.fields), 2);
    EXPECT_EQ(Status(reply.bytes), head.status) << head.name << ": " << reply.bytes.substr(0, 200);
    EXPECT_TRUE(reply.closed) << head.name;
    if (head.status == 200) {
      EXPECT_EQ(Body(reply.bytes), "x") << head.name;
    }
  }
  RawReply malformed = Raw(port_, "NOT HTTP\r\n\r\n", 2);
  EXPECT_EQ(Status(malformed.bytes), 400);
  EXPECT_TRUE(malformed.closed);
  // A head that does not arrive within the request timeout closes the connection.
  RawReply slow = Raw(port_, "POST /echo HTTP/1.1\r\nHost:", 6);
  EXPECT_TRUE(slow.closed);
  EXPECT_TRUE(slow.bytes.empty());

  // Request ids.
  RawReply generated = Raw(port_, Post("/echo", "x"), 1);
  const std::string id = Header(generated.bytes, "x-request-id");
  EXPECT_TRUE(test_support::OnlyOf(id, 32, "0123456789abcdef")) << id;
  EXPECT_EQ(Header(generated.bytes, "seen-request-id"), id);
  const std::string kept(128, 'k');
  EXPECT_EQ(Header(Raw(port_, Post("/echo", "x", "x-request-id: " + kept + "\r\n"), 1).bytes,
                   "x-request-id"),
            kept);
  EXPECT_NE(Header(Raw(port_, Post("/echo", "x", "x-request-id: " + kept + "k\r\n"), 1).bytes,
                   "x-request-id"),
            kept + "k");

  // A budget of 65536 (the floor) lets that much through; one more byte is 500.
  auto large = [&](size_t size) {
    return Raw(port_,
               "GET /test/large HTTP/1.1\r\nHost: x\r\nsize: " + std::to_string(size) +
                   "\r\nConnection: close\r\nTAZU-Accept-Max-Response-Bytes: 65536\r\n\r\n",
               2);
  };
  EXPECT_EQ(Status(large(65536).bytes), 200);
  RawReply over = large(65537);
  EXPECT_EQ(Status(over.bytes), 500);
  EXPECT_EQ(Body(over.bytes), "response body exceeded the configured size limit");

  // curl: keep-alive reuse, HEAD, OPTIONS, chunked bodies, compression.
  const std::string two = Curl("-o /dev/null -o /dev/null -w '%{num_connects}\\n' " + Url("/echo") +
                               " -d x " + Url("/echo") + " -d y");
  EXPECT_NE(two.find("1\n0"), std::string::npos) << two;
  const std::string head = Curl("-I -H 'size: 5000' " + Url("/test/large"));
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(Header(head, "content-length"), "5000");
  const std::string preflight =
      Curl("-X OPTIONS -H 'Access-Control-Request-Headers: x-a' " + Url("/echo"));
  EXPECT_EQ(Status(preflight), 204);
  EXPECT_EQ(Header(preflight, "access-control-allow-headers"), "x-a");
  EXPECT_EQ(Header(preflight, "access-control-max-age"), "7200");
  EXPECT_EQ(Header(preflight, "cache-control"), "public, max-age=300");
  const std::string post = Curl("-H 'Transfer-Encoding: chunked' -d hello " + Url("/echo"));
  EXPECT_EQ(Body(post), "hello");
  EXPECT_EQ(Header(post, "access-control-allow-origin"), "https://app.example");
  EXPECT_TRUE(Header(post, "access-control-max-age").empty());
  EXPECT_TRUE(Header(post, "cache-control").empty());
  const std::string gzip = Curl("--compressed -H 'size: 5000' " + Url("/test/large"));
  EXPECT_EQ(Header(gzip, "content-encoding"), "gzip");
  EXPECT_EQ(Body(gzip), std::string(5000, 'a'));
  std::vector<uint8_t> zstd_body = RunTool("curl -s -H 'Accept-Encoding: zstd' -H 'size: 5000' " +
                                           Url("/test/large") + " | zstd -q -d -c");
  EXPECT_EQ(std::string(zstd_body.begin(), zstd_body.end()), std::string(5000, 'a'));
  // "Expect: 100-continue" gets 100 first, or the final status when refused.
  const std::string continued = Curl("-H 'Expect: 100-continue' -d hello " + Url("/echo"));
  EXPECT_NE(continued.find("100 Continue"), std::string::npos);
  EXPECT_EQ(Body(continued.substr(continued.find("HTTP/1.1 200"))), "hello");
  RawReply refused = Raw(
      port_,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n", 2);
  EXPECT_EQ(Status(refused.bytes), 413) << refused.bytes;
  EXPECT_TRUE(refused.closed);
}

TEST_F(HttpServerTest, FramingRules) {
  Start(HttpStateBuilder().max_request_bytes(1 << 20).request_timeout(20s));
  const std::string chunked_head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string seen_host;
  } rows[] = {
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400, ""},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"two Hosts in HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 204, ""},
      {"absolute form", "GET http://x/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 204, ""},
      {"absolute form: its authority is the Host",
       "POST HTTP://authority:81/echo?q=1 HTTP/1.1\r\nHost: other\r\nConnection: close\r\n"
       "Content-Length: 1\r\n\r\nx",
       200, "authority:81"},
      {"absolute form with user information", "GET http://u@x/healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       400, ""},
      {"absolute form of another scheme", "GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"chunked, LF-only lines", chunked_head + "5\nhello\n0\n\n", 400, ""},
      {"chunked, LF-only trailer", chunked_head + "5\r\nhello\r\n0\r\nx-t: 1\n\n", 400, ""},
      {"chunked, overflowing size", chunked_head + "10000000000000005\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunked, well formed", chunked_head + "5\r\nhello\r\n0\r\nx-t: 1\r\n\r\n", 200, "x"},
  };
  for (const auto& row : rows) {
    RawReply reply = Raw(port_, row.request, 5);
    EXPECT_EQ(Status(reply.bytes), row.status) << row.name << ": " << reply.bytes.substr(0, 200);
    EXPECT_TRUE(reply.closed) << row.name;
    if (!row.seen_host.empty()) {
      EXPECT_EQ(Header(reply.bytes, "seen-host"), row.seen_host) << row.name;
    }
  }
}

TEST_F(HttpServerTest, EchoedValuesAreBoundedAndAFailedAnswerEndsItsConnection) {
  // One connection at a time: a connection that an answer's failure left
  // open would keep every later client out.
  Start(HttpStateBuilder().cors_origins("https://app.example"), true, {.max_connections = 1});
  const std::string fixed_list =
      "Content-Type, Authorization, Cookie, Accept-Encoding, X-TAZU-Accept-Encoding, TAZU-Session, "
      "TAZU-Session-Accept, TAZU-Proxy-Proof, TAZU-Accept-Max-Response-Bytes";
  auto preflight = [&](const std::string& requested) {
    return Raw(port_,
               "OPTIONS /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Access-Control-Request-Headers: " +
                   requested + "\r\n\r\n",
               5);
  };
  const struct {
    const char* name;
    std::string requested;
    std::string allowed;
  } rows[] = {
      {"a browser's list", "content-type, tazu-session", "content-type, tazu-session"},
      {"at the bound", std::string(kMaxEchoedRequestHeadersBytes, 'a'),
       std::string(kMaxEchoedRequestHeadersBytes, 'a')},
      {"past the bound", std::string(kMaxEchoedRequestHeadersBytes + 1, 'a'), fixed_list},
      {"longer than a field may be", std::string(70'000, 'a'), fixed_list},
  };
  for (const auto& row : rows) {
    RawReply reply = preflight(row.requested);
    EXPECT_EQ(Status(reply.bytes), 204) << row.name;
    EXPECT_EQ(Header(reply.bytes, "access-control-allow-headers"), row.allowed) << row.name;
    EXPECT_TRUE(reply.closed) << row.name;
  }
  // An answer that cannot be written is a 500, after which the connection
  // closes, keep-alive or not, and frees its slot for the next client.
  for (int i = 0; i < 3; ++i) {
    RawReply failed = Raw(port_, "GET /test/unwritable HTTP/1.1\r\nHost: x\r\n\r\n", 5);
    EXPECT_EQ(Status(failed.bytes), 500) << failed.bytes.substr(0, 200);
    EXPECT_EQ(Body(failed.bytes), "Service panicked");
    EXPECT_TRUE(failed.closed);
  }
  RawReply healthz = Raw(port_, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5);
  EXPECT_EQ(Status(healthz.bytes), 204);
}

TEST_F(HttpServerTest, SlowBodyTimesOutAndItsRestIsDiscarded) {
  Start(HttpStateBuilder().request_timeout(300ms));
  // Half a body, then nothing until the 408; the rest, sent after it, must
  // not reach the route.
  const std::string whole = Post("/echo", "0123456789", "", true);
  RawReply reply =
      RawAfterAnswer(port_, whole.substr(0, whole.size() - 5), whole.substr(whole.size() - 5));
  EXPECT_EQ(Status(reply.bytes), 408) << reply.bytes;
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes.find("HTTP/1.1", 1), std::string::npos) << reply.bytes;
  EXPECT_EQ(Body(Raw(port_, Post("/echo", "x"), 2).bytes), "x");
  EXPECT_EQ(echoes_.load(), 1);
}

TEST_F(HttpServerTest, AClientThatStopsReadingIsClosedAndDoesNotHoldTheDrain) {
  Start(HttpStateBuilder().request_timeout(2s));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Pipelined requests for answers far larger than the socket buffers, none
  // of them read.
  std::string requests;
  for (int i = 0; i < 4; ++i)
    requests += "GET /test/large HTTP/1.1\r\nHost: x\r\nsize: 16777216\r\n\r\n";
  ASSERT_EQ(::send(client, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  // The first answer has begun: the server is writing when the drain starts.
  char first[12];
  ASSERT_EQ(::recv(client, first, sizeof first, MSG_PEEK | MSG_WAITALL), 12);
  ASSERT_EQ(std::string(first, sizeof first), "HTTP/1.1 200");
  token_.cancel();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  // The server has closed the connection: what it sent before ends in EOF
  // or a reset.
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> scratch(1 << 16);
  ssize_t got;
  size_t total = 0;
  while ((got = ::recv(client, scratch.data(), scratch.size(), 0)) > 0)
    total += static_cast<size_t>(got);
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_LT(total, 16u << 20);  // not even the first answer
  ::close(client);
}

TEST_F(HttpServerTest, UnendingLinesOfAChunkedBodyAreRefused) {
  Start(HttpStateBuilder().request_timeout(20s));
  // A chunk-size line or a trailer that never ends would be buffered whole:
  // the server answers once it passes the head limit instead of waiting for
  // the request timeout.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(2 << 20, 'e');
  for (const std::string& body : {"1;" + endless, "1\r\nx\r\n0\r\nx-trailer: " + endless}) {
    RawReply reply = Raw(port_, head + body, 5);
    EXPECT_EQ(Status(reply.bytes), 400) << reply.bytes.substr(0, 200);
    EXPECT_TRUE(reply.closed);
  }
}

TEST_F(HttpServerTest, TheWaitForAHeadHasItsOwnDeadline) {
  Start(HttpStateBuilder().request_timeout(60s), true, {.head_timeout = 300ms});
  // A client that sends nothing, one that stops inside its head and an idle
  // keep-alive one are closed long before the request timeout.
  RawReply silent = Raw(port_, "", 20);
  EXPECT_TRUE(silent.closed);
  EXPECT_TRUE(silent.bytes.empty());
  RawReply partial = Raw(port_, "POST /echo HTTP/1.1\r\nHost: x\r\n", 20);
  EXPECT_TRUE(partial.closed);
  EXPECT_TRUE(partial.bytes.empty());
  RawReply idle = Raw(port_, Post("/echo", "x", "", true), 20);
  EXPECT_EQ(Status(idle.bytes), 200);
  EXPECT_TRUE(idle.closed);
}

TEST_F(HttpServerTest, DrainFinishesInFlightAndClosesIdle) {
  Start(HttpStateBuilder());
  auto in_flight = std::async(std::launch::async,
                              [&] { return Raw(port_, Post("/test/held", "", "", true), 10); });
  entered_.wait();
  // An idle keep-alive connection: one answered request, then nothing.
  auto idle =
      std::async(std::launch::async, [&] { return Raw(port_, Post("/echo", "x", "", true), 10, 0); });
  while (echoes_.load() == 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // the answer's write
  token_.cancel();
  RawReply idle_reply = idle.get();
  EXPECT_EQ(Status(idle_reply.bytes), 200) << idle_reply.bytes;
  EXPECT_TRUE(idle_reply.closed);
  EXPECT_EQ(served_.wait_for(100ms), std::future_status::timeout);
  Release();
  RawReply held = in_flight.get();
  EXPECT_EQ(Status(held.bytes), 200);
  EXPECT_EQ(Header(held.bytes, "connection"), "close");
  EXPECT_TRUE(held.closed);
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  // No longer accepting.
  EXPECT_TRUE(Raw(port_, Post("/echo", "x"), 1).bytes.empty());
}

TEST_F(HttpServerTest, AHandlerThatWaitsLeavesTheEventLoopToAStandIn) {
  // One I/O thread, and the route runs on it: while the handler waits, a
  // stand-in serves every other connection, and the request time-out still
  // fires.
  io_threads_ = 1;
  Start(HttpStateBuilder().request_timeout(2s));
  auto held = std::async(std::launch::async, [&] { return Raw(port_, Post("/test/held", ""), 10); });
  entered_.wait();
  EXPECT_EQ(runtime_->blocking_section_count(), 1u);
  EXPECT_EQ(runtime_->stand_in_count(), 1u);
  RawReply other = Raw(port_, Post("/echo", "x"), 5);
  EXPECT_EQ(Status(other.bytes), 200);
  EXPECT_EQ(Body(other.bytes), "x");
  RawReply timed_out = held.get();
  EXPECT_EQ(Status(timed_out.bytes), 408);
  EXPECT_TRUE(timed_out.closed);
  Release();
}

// A connection of the exhaustion test: connects, from a machine of its own
// (its own loopback address), and reads one answer.
// Connects `fd`, already bound to its source, to the server at `port`,
// with reads that give up after 10 s; -1 when it cannot.
int ConnectBound(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!tazu_rpc::testing::BindOwnLoopbackSource(fd)) return -1;
  return ConnectBound(fd, port);
}

// Sends `request` and reads until `until` has arrived; the answer's status.
int Exchange(int fd, const std::string& request, std::string_view until = "\r\n\r\nok") {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string answer;
  char scratch[4096];
  ssize_t got;
  while (answer.find(until) == std::string::npos && (got = ::recv(fd, scratch, sizeof scratch, 0)) > 0)
    answer.append(scratch, static_cast<size_t>(got));
  return Status(answer);
}

// Whether the server has closed `fd` (within the receive time-out).
bool ClosedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

bool StillOpen(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST_F(HttpServerTest, AtTheBoundConnectionsThatSentNothingMakeRoom) {
  // The silent peer holds its place the moment it connects.
  Start(HttpStateBuilder(), true, {.max_connections = 3, .defer_accept = false});
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string healthz_close = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A request in flight, an idle keep-alive connection and a silent one
  // fill the bound.
  auto held = std::async(std::launch::async, [&] { return Raw(port_, Post("/test/held", ""), 20); });
  entered_.wait();
  const int kept = Connect(port_);
  ASSERT_EQ(Exchange(kept, healthz, "\r\n\r\n"), 204);
  const int silent = Connect(port_);
  // A new client is served: the silent one gives way with an end of
  // stream, the keep-alive one, which has shown it is a client, keeps its
  // place and serves its next request.
  const int fresh = Connect(port_);
  EXPECT_EQ(Exchange(fresh, healthz_close, "\r\n\r\n"), 204);
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(StillOpen(kept));
  EXPECT_EQ(Exchange(kept, healthz, "\r\n\r\n"), 204);
  // The request in flight is never cut short.
  Release();
  EXPECT_EQ(Status(held.get().bytes), 200);
  for (int fd : {kept, silent, fresh}) ::close(fd);
}

// A connection from 127.0.3.`from`, as Connect.
int ConnectFrom(uint16_t port, uint8_t from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!tazu_rpc::testing::BindLoopbackSource(fd, 0, 3, from)) return -1;
  return ConnectBound(fd, port);
}

// "Bearer good" authenticates as one configured principal; anything else
// is anonymous.
Result<auth::AuthContext> ConfiguredWhenGood(const auth::AuthRequest& r) {
  if (r.header("authorization") != "Bearer good") return auth::AuthContext::Anonymous();
  auth::AuthContext caller;
  caller.domain = "test";
  caller.principal = "configured";
  caller.authenticated = true;
  return caller;
}

// An address's share of the places (one of four) counts only connections
// whose callers have no configured identity: one that authenticated as a
// configured caller is spared when the address's next anonymous newcomer
// waits for the share, and the anonymous connection holding it gives way.
TEST_F(HttpServerTest, AConnectionAuthenticatedAsAConfiguredCallerLeavesItsAddressShare) {
  Start(HttpStateBuilder().authenticate(ConfiguredWhenGood), true,
        {.max_connections = 4, .defer_accept = false}, [this](Router& router) {
          router.add(
              "POST", "/auth/{method}", [](HttpRequest&) { return HttpResponse::Text(200, "ok"); },
              authenticate_method_head(state_));
        });
  const std::string configured_call = Post("/auth/m", "", "Authorization: Bearer good\r\n", true);
  const std::string anonymous_call = Post("/auth/m", "", "", true);
  const int configured = ConnectFrom(port_, 1);
  ASSERT_EQ(Exchange(configured, configured_call), 200);
  const int anonymous = ConnectFrom(port_, 1);
  ASSERT_EQ(Exchange(anonymous, anonymous_call), 200);
  const int newcomer = ConnectFrom(port_, 1);
  EXPECT_EQ(Exchange(newcomer, Post("/auth/m", "")), 200);
  EXPECT_TRUE(ClosedByServer(anonymous));
  EXPECT_TRUE(StillOpen(configured));
  EXPECT_EQ(Exchange(configured, configured_call), 200);
  for (int fd : {configured, anonymous, newcomer}) ::close(fd);
}

// A credential's connections hold its own share of the places (a quarter
// of the bound), from whichever address: its newcomer takes the place of
// its own idle connection there, which gives way at once. When its share
// is all in calls, the newcomer stays in its address's share, and is
// served: it may be the same caller's other client.
TEST_F(HttpServerTest, AConfiguredCallersNewcomerTakesItsOwnIdleConnectionsPlaceInItsShare) {
  Start(HttpStateBuilder().authenticate(ConfiguredWhenGood), true,
        {.max_connections = 4, .defer_accept = false}, [this](Router& router) {
          router.add(
              "POST", "/auth/{method}", [](HttpRequest&) { return HttpResponse::Text(200, "ok"); },
              authenticate_method_head(state_));
          router.add(
              "POST", "/held/{method}",
              [this](HttpRequest&) {
                entered_.count_down();
                release_.wait();
                return HttpResponse::Text(200, "ok");
              },
              authenticate_method_head(state_));
        });
  const std::string configured_call = Post("/auth/m", "", "Authorization: Bearer good\r\n", true);
  const int first = ConnectFrom(port_, 1);
  ASSERT_EQ(Exchange(first, configured_call), 200);
  // Idle past its grace: it gives way at once.
  std::this_thread::sleep_for(1100ms);
  const int second = ConnectFrom(port_, 2);
  EXPECT_EQ(Exchange(second, configured_call), 200);
  EXPECT_TRUE(ClosedByServer(first));
  std::this_thread::sleep_for(1100ms);
  auto held = std::async(std::launch::async, [&] {
    const int fd = ConnectFrom(port_, 3);
    const int status = Exchange(fd, Post("/held/m", "", "Authorization: Bearer good\r\n", true));
    ::close(fd);
    return status;
  });
  entered_.wait();
  EXPECT_TRUE(ClosedByServer(second));
  const int beside = ConnectFrom(port_, 4);
  EXPECT_EQ(Exchange(beside, configured_call), 200);
  const int anonymous = ConnectFrom(port_, 5);
  EXPECT_EQ(Exchange(anonymous, Post("/auth/m", "", "", true)), 200);
  Release();
  EXPECT_EQ(held.get(), 200);
  for (int fd : {first, second, beside, anonymous}) ::close(fd);
}

TEST_F(HttpServerTest, AtTheBoundAClientBetweenTwoRequestsKeepsItsConnectionWhileAnotherIsArriving) {
  Start(HttpStateBuilder(), true, {.max_connections = 3});
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto held = std::async(std::launch::async, [&] { return Raw(port_, Post("/test/held", ""), 20); });
  entered_.wait();
  const int kept = Connect(port_);
  ASSERT_EQ(Exchange(kept, healthz, "\r\n\r\n"), 204);
  const int silent = Connect(port_);
  // Past the first grace of both, well before the kept one counts as idle
  // for long: a client this slow to send its next request still sends it.
  std::this_thread::sleep_for(2100ms);
  const int fresh = Connect(port_);
  EXPECT_EQ(
      Exchange(fresh, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\n"), 204);
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_EQ(Exchange(kept, healthz, "\r\n\r\n"), 204);
  Release();
  EXPECT_EQ(Status(held.get().bytes), 200);
  for (int fd : {kept, silent, fresh}) ::close(fd);
}

TEST_F(HttpServerTest, ABodyThatStopsArrivingEndsByItsOwnDeadline) {
  Start(HttpStateBuilder().request_timeout(60s), true, {.body_progress_timeout = 300ms});
  // Five bytes of a declared hundred, then nothing: a 408 long before the
  // request timeout.
  RawReply reply = Raw(port_, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n01234", 20);
  EXPECT_EQ(Status(reply.bytes), 408) << reply.bytes;
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(echoes_.load(), 0);
}

// A client that asks for a large answer and never reads it, through a small
// receive buffer, from its own address; once the answer has begun.
int StalledReader(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!tazu_rpc::testing::BindOwnLoopbackSource(fd)) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /test/large HTTP/1.1\r\nHost: x\r\nsize: 16777216\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return -1;
  char first[12];
  if (::recv(fd, first, sizeof first, MSG_PEEK | MSG_WAITALL) != 12) return -1;
  return fd;
}

TEST_F(HttpServerTest, AReaderThatStopsTakingTheAnswerEndsByItsWriteDeadline) {
  Start(HttpStateBuilder().request_timeout(60s), true,
        {.write_progress_timeout = 300ms, .max_connections = 1});
  const int stalled = StalledReader(port_);
  ASSERT_GE(stalled, 0);
  // The writer holds the only place: a new client gets in once it has
  // stalled, or its write deadline has closed it.
  const int fresh = Connect(port_);
  EXPECT_EQ(
      Exchange(fresh, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\n"), 204);
  std::vector<char> scratch(1 << 16);
  ssize_t got;
  size_t total = 0;
  while ((got = ::recv(stalled, scratch.data(), scratch.size(), 0)) > 0)
    total += static_cast<size_t>(got);
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_LT(total, 16u << 20);
  for (int fd : {stalled, fresh}) ::close(fd);
}

TEST_F(HttpServerTest, AtTheBoundASilentConnectionGivesWayBeforeAStalledWriter) {
  Start(HttpStateBuilder().request_timeout(60s), true,
        {.head_timeout = 60s, .max_connections = 2, .defer_accept = false});
  const int stalled = StalledReader(port_);
  ASSERT_GE(stalled, 0);
  const int silent = Connect(port_);
  const int fresh = Connect(port_);
  EXPECT_EQ(
      Exchange(fresh, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\n"), 204);
  EXPECT_TRUE(ClosedByServer(silent));
  // Its unread answer waits, with no end of stream or reset behind it.
  pollfd ended{.fd = stalled, .events = POLLRDHUP, .revents = 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << ended.revents;
  for (int fd : {stalled, silent, fresh}) ::close(fd);
}

TEST_F(HttpServerTest, AtTheBoundSilentThenStalledThenIdleConnectionsGiveWay) {
  Start(HttpStateBuilder().request_timeout(60s), true,
        {.head_timeout = 60s, .max_connections = 5, .defer_accept = false});
  auto held = std::async(std::launch::async, [&] { return Raw(port_, Post("/test/held", ""), 30); });
  entered_.wait();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto connect_sending = [&](const std::string& bytes) {
    const int fd = Connect(port_);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const int partial_head = connect_sending("GET /healthz HTTP/1.1\r\nHo");
  const int partial_body =
      connect_sending("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01");
  // Idle from its answer on, after the others went quiet: a keep-alive
  // connection.
  const int kept = Connect(port_);
  ASSERT_EQ(Exchange(kept, healthz, "\r\n\r\n"), 204);
  const int silent = Connect(port_);
  // Each new client, served and kept alive, takes the place of the next in
  // line: the silent one, then the stalled ones by the time they have gone
  // without progress, then the idle one; never the request in flight.
  logging::ScopedCapture capture;
  const std::vector<int> order = {silent, partial_head, partial_body, kept};
  std::vector<int> fresh;
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    fresh.push_back(Connect(port_));
    EXPECT_EQ(Exchange(fresh.back(), healthz, "\r\n\r\n"), 204);
    EXPECT_TRUE(ClosedByServer(order[i]));
    for (size_t later = i + 1; later < order.size(); ++later)
      EXPECT_TRUE(StillOpen(order[later])) << later;
  }
  // Once per burst, with the kinds it closed first.
  const auto warned =
      capture.sink().WithMessage("HTTP connection limit reached; closing connections to make room");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("closing"), "silent");
  Release();
  RawReply answered = held.get();
  EXPECT_EQ(Status(answered.bytes), 200) << answered.bytes;
  for (int fd : order) ::close(fd);
  for (int fd : fresh) ::close(fd);
}

TEST_F(HttpServerTest, AJustAcceptedConnectionWhoseRequestHasArrivedIsNotShed) {
  // One place, and a client waiting behind each new one: each is asked to
  // yield as soon as it is accepted, its request already sent whole, and
  // often already taken off the socket by its first read.
  Start(HttpStateBuilder(), true, {.max_connections = 1});
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int occupant = Connect(port_);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const int client = Connect(port_);
    ASSERT_EQ(::send(client, healthz.data(), healthz.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(healthz.size()));
    const int behind = Connect(port_);
    std::string answer;
    char scratch[4096];
    ssize_t got;
    while ((got = ::recv(client, scratch, sizeof scratch, 0)) > 0)
      answer.append(scratch, static_cast<size_t>(got));
    EXPECT_EQ(Status(answer), 204) << answer;
    ::close(client);
    ::close(occupant);
    occupant = behind;
  }
  ::close(occupant);
}

// Requests pipelined far past what the server may hold, for answers read
// through a 4 KiB window.
std::string PipelinedHealthz() {
  const std::string one = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipelined;
  while (pipelined.size() < (1u << 20)) pipelined += one;
  return pipelined;
}

TEST_F(HttpServerTest, AtTheBoundSlowPipelinedReadersLeaveAFreshClientAnswered) {
  Start(HttpStateBuilder(), true, {.max_connections = 4});
  // Four peers that take about 4 KiB of answers a second: a trickle of
  // bytes, not of answers, is what their progress is.
  testing::Flood readers(
      port_, {{.count = 4, .opening = PipelinedHealthz, .every = 1s, .read_chunk = 4096}});
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Served, or refused with 503; within a few seconds either way.
    RawReply reply = Raw(port_, healthz, 5);
    EXPECT_TRUE(Status(reply.bytes) == 204 || Status(reply.bytes) == 503) << reply.bytes.substr(0, 200);
    EXPECT_TRUE(reply.closed);
    if (Status(reply.bytes) == 503) {
      EXPECT_EQ(Header(reply.bytes, "connection"), "close");
    }
  }
}

TEST_F(HttpServerTest, AtTheBoundAClientForWhomNothingGivesWayIsRefusedWith503) {
  logging::ScopedCapture capture;
  Start(HttpStateBuilder(), true, {.max_connections = 1});
  // The only place runs a route: it never gives way.
  auto held = std::async(std::launch::async, [&] { return Raw(port_, Post("/test/held", ""), 20); });
  entered_.wait();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawReply refused = Raw(port_, healthz, 10);
  EXPECT_EQ(Status(refused.bytes), 503) << refused.bytes;
  EXPECT_EQ(Header(refused.bytes, "connection"), "close");
  EXPECT_TRUE(refused.closed);
  // The warning says what the server does, not that it closes anything.
  EXPECT_EQ(
      capture.sink().WithMessage("HTTP connection limit reached; refusing new connections with 503").size(),
      1u);
  EXPECT_TRUE(
      capture.sink().WithMessage("HTTP connection limit reached; closing connections to make room").empty());
  Release();
  EXPECT_EQ(Status(held.get().bytes), 200);
  // The place is free again: the next client is served.
  EXPECT_EQ(Status(Raw(port_, healthz, 10).bytes), 204);
}

TEST_F(HttpServerTest, AtTheBoundAKeepAliveClientsNextUploadIsNotShedForSilentPeers) {
  Start(HttpStateBuilder(), true, {.max_connections = 3});
  // Peers that connect, send nothing, and connect again once let go, more
  // than the bound holds.
  testing::Flood silent(port_, {{.count = 8}});
  const int kept = Connect(port_);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(Exchange(kept, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n"), 204);
  std::this_thread::sleep_for(500ms);
  // Its next request's body comes at about 200 KB/s, younger peers beside it.
  const std::string body(200'000, 'b');
  const std::string request = Post("/echo", body, "", true);
  const size_t head = request.size() - body.size();
  ASSERT_EQ(::send(kept, request.data(), head, MSG_NOSIGNAL), static_cast<ssize_t>(head));
  for (size_t sent = 0; sent < body.size(); sent += 10'000) {
    ASSERT_EQ(::send(kept, body.data() + sent, 10'000, MSG_NOSIGNAL), 10'000) << sent;
    std::this_thread::sleep_for(50ms);
  }
  std::string answer;
  char scratch[65536];
  ssize_t got;
  while (answer.size() < body.size() && (got = ::recv(kept, scratch, sizeof scratch, 0)) > 0)
    answer.append(scratch, static_cast<size_t>(got));
  EXPECT_EQ(Status(answer), 200) << answer.substr(0, 200);
  ::close(kept);
}

TEST_F(HttpServerTest, ADrainEndsAtOnceConnectionsWhosePeersDoNotRead) {
  // The default write deadline, far longer than the drain may take.
  Start(HttpStateBuilder(), true, {});
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(StalledReader(port_));
    ASSERT_GE(stalled.back(), 0);
  }
  const int idle = Connect(port_);
  ASSERT_EQ(Exchange(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n"), 204);
  token_.cancel();
  EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
  for (int fd : stalled) ::close(fd);
  ::close(idle);
}

TEST(HttpServe, TheDefaultBoundKeepsToDescriptorsAndMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t descriptors, memory;
    size_t head_bytes, bound;
  };
  const Case cases[] = {
      {256, 16 * kGiB, kMaxRequestHeadBytes, 128},
      // Half of a million descriptors would let the heads alone take 64 GiB.
      {1 << 20, 16 * kGiB, kMaxRequestHeadBytes, 16 * kGiB / 4 / (384 << 10)},
      {1 << 20, 16 * kGiB, 1 << 20, 16 * kGiB / 4 / ((2u << 20) + (128 << 10))},
      {1 << 20, 0, kMaxRequestHeadBytes, 4096},
      {1024, 0, kMaxRequestHeadBytes, 512},
      {1, 16 * kGiB, kMaxRequestHeadBytes, 1},
      {1 << 20, 1 << 20, kMaxRequestHeadBytes, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_max_connections(c.descriptors, c.memory, c.head_bytes), c.bound)
        << c.descriptors << " " << c.memory << " " << c.head_bytes;
  }
}

// The server runs in a child whose descriptors have run out; the parent is
// the client.
TEST(HttpServe, DescriptorExhaustionIsWaitedOutWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check, on in the sanitizer builds, probes vtables through a
  // fresh pipe and fails a correct call when no descriptor is free.
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors, which this test uses up";
#endif
  int ports[2], control[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(control), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    ::close(control[1]);
    auto events = std::make_shared<logging::CapturingSink>();
    logging::SetSink(events);
    auto runtime = *runtime::Runtime::New({.io_threads = 1});
    auto state = *HttpStateBuilder().server(server::RpcServerBuilder::New("srv").build()).build();
    auto router = build_layered_router(state);
    router->add("POST", "/{method}", [](HttpRequest&) { return HttpResponse::Text(200, "ok"); });
    auto listener = *HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
    const std::string port = std::to_string(listener.local_address().port()) + "\n";
    runtime::CancellationToken token;
    auto served = runtime->spawn_blocking_future(
        [&, listener = std::make_shared<HttpListener>(std::move(listener))]() mutable {
          return serve(*runtime, std::move(*listener), router, token);
        });
    // The event loop opens its descriptors on first use: use it first.
    std::latch ticked(1);
    runtime->after(0s, [&] { ticked.count_down(); });
    ticked.wait();
    // No descriptor left: spares fill every free number under a limit just
    // above the highest open one. The parent's byte frees one spare.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> spares;
    for (int fd; (fd = ::dup(0)) >= 0;) spares.push_back(fd);
    (void)!::write(ports[1], port.data(), port.size());
    char byte;
    if (::read(control[0], &byte, 1) == 1 && !spares.empty()) ::close(spares.back());
    while (::read(control[0], &byte, 1) > 0) {}
    token.cancel();
    const bool ended = served.wait_for(10s) == std::future_status::ready;
    size_t failures = 0;
    for (const logging::Event& event : events->events())
      failures += event.message.starts_with("could not accept an HTTP connection");
    // Each failed accept is logged: a few while no descriptor is free, not
    // one per turn of the event loop.
    ::_exit(!ended ? 1 : failures == 0 ? 2 : failures > 50 ? 3 : 0);
  }
  ::close(ports[1]);
  ::close(control[0]);
  char text[16] = {};
  ASSERT_GT(::read(ports[0], text, sizeof text - 1), 0);
  const auto port = static_cast<uint16_t>(std::stoi(text));
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Accepted by the kernel, refused by the server's descriptor limit.
  const int second = Connect(port);
  ASSERT_EQ(::send(second, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(300ms);  // the time in which a retrying accept could spin
  ASSERT_EQ(::write(control[1], "r", 1), 1);
  EXPECT_EQ(Exchange(second, ""), 200);
  ::close(second);
  ::close(control[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  ::close(ports[0]);
}

}  // namespace
}  // namespace tazu_rpc::http
