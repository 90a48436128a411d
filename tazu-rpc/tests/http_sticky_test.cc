// Sticky sessions over real sockets, with curl as the client: methods that
// open, read and close sessions; tokens presented by other callers, to
// another worker and after expiry on an injected clock; DELETE
// "/__session__"; echo headers; and a transport without sticky sessions.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "http_test_util.h"
#include "rpc_test_util.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/stream/state.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;
using tazu_rpc::testing::ReadStreams;
using tazu_rpc::testing::StreamOf;
using tazu_rpc::testing::Utf8Batch;
using testing::Body;
using testing::Header;
using testing::RunTool;
using testing::Status;
using testing::TempFile;

// Parameter schema of the methods registered below, "basket" included. RequestBody names its
// column "x" to match, and the handlers look the column up by that name.
arrow::SchemaPtr XSchema() { return arrow::schema({arrow::field("x", arrow::utf8(), false)}); }
// Schema of the unary results and of the exchange output. Reply::result reads column 0 by
// position, so the text must stay in the first column.
arrow::SchemaPtr YSchema() { return arrow::schema({arrow::field("y", arrow::utf8(), false)}); }

// Builds a one-row parameter stream. The method name goes into the batch metadata as well as into
// the URL, and call() fills both from one argument so that they agree.
std::vector<uint8_t> RequestBody(std::string_view method, const std::string& x) {
  return StreamOf(*Utf8Batch("x", x),
                  {{"tazu_rpc.method", std::string(method)}, {"tazu_rpc.request_version", "1"}});
}

// The body of an exchange turn continuing the stream whose state token
// `state_token` is.
std::vector<uint8_t> ExchangeBody(const std::string& state_token) {
  // The batch itself carries no parameters: the turn is identified by the state token in its
  // metadata, while the session travels separately in the "tazu-session" request header.
  return StreamOf(*tazu_rpc::testing::EmptyParams(), {{std::string(kStateTokenKey), state_token}});
}

// One answer as curl printed it. The accessors parse `raw` anew on each use, so a Reply can be
// copied and kept after the server is gone.
struct Reply {
  std::string raw;
  int status() const { return Status(raw); }
  std::string header(const std::string& name) const { return Header(raw, name); }
  // How many fields of `name` the head has.
  size_t count(const std::string& name) const {
    // The + 2 keeps the line break that ends the last header line. The head is lowercased, so
    // `name` must be given in lower case. Without a blank line, npos + 2 wraps to 1, one character
    // is left and the count is 0.
    const std::string head = ascii_lower(raw.substr(0, raw.find("\r\n\r\n") + 2));
    size_t n = 0;
    // The leading line break and the trailing colon pin the whole field name, so counting
    // "tazu-session" does not pick up "tazu-session-close". The status line comes first, which
    // gives the first field its leading line break too.
    for (size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
         at = head.find("\r\n" + name + ":", at + 1))
      ++n;
    return n;
  }
  // Goes by the number of fields rather than by the value, so a header sent with an empty value
  // still counts as present.
  bool has_header(const std::string& name) const { return count(name) > 0; }
  // The result's "y", or the error batch's message prefixed with "error: ".
  std::string result() const {
    const std::string body = Body(raw);
    for (const auto& stream : ReadStreams(std::vector<uint8_t>(body.begin(), body.end()))) {
      for (const auto& item : stream.batches) {
        // The error check comes before the row check, because an error is recognised by its
        // metadata whatever its row count. Other batches without exactly one row, such as empty
        // log batches, are passed over.
        auto level = item.metadata.find("tazu_rpc.log_level");
        if (level != item.metadata.end() && level->second == "EXCEPTION") {
          return "error: " + item.metadata.at("tazu_rpc.log_message");
        }
        if (item.batch->num_rows() == 1)
          return std::string(arrow::StringArray(item.batch->column(0)).GetView(0));
      }
    }
    // A visible marker instead of an empty string, so that an answer without a result cannot be
    // mistaken for an empty value and shows up in the failure output.
    return "<nothing>";
  }
  // The value of batch metadata `key` anywhere in the body, empty when absent.
  std::string metadata(std::string_view key) const {
    const std::string body = Body(raw);
    // Walks the streams in order and returns the first match, so a key found in an earlier stream
    // hides the same key in a later one.
    for (const auto& stream : ReadStreams(std::vector<uint8_t>(body.begin(), body.end()))) {
      for (const auto& item : stream.batches) {
        auto it = item.metadata.find(std::string(key));
        if (it != item.metadata.end()) return it->second;
      }
    }
    return "";
  }
};

// A router served on port 0 for the lifetime of the object.
class Served {
 public:
  // Binds in the constructor and not in the background task, so the port is known and can be used
  // in URLs as soon as the object exists.
  explicit Served(std::shared_ptr<const HttpState> state)
      : runtime_(*runtime::Runtime::New({.io_threads = 1})) {
    auto router = build_router(state);
    mount_unary_routes(*router, state);
    auto listener = *HttpListener::bind(*net::SocketAddress::Parse("127.0.0.1:0"));
    // Read here because the next statement moves the listener away.
    port_ = listener.local_address().port();
    // The closure uses runtime_ and token_ through `this`, so the object must stay in place until
    // serve returns; the destructor sees to that. Holding the listener in a shared_ptr keeps the
    // closure copyable even if a listener can only be moved.
    done_ = runtime_->spawn_blocking_future(
        [this, router, listener = std::make_shared<HttpListener>(std::move(listener))]() mutable {
          return serve(*runtime_, std::move(*listener), router, token_);
        });
  }
  // The order matters: cancelling makes serve return, waiting ensures that the closure no longer
  // touches the members, and only then is the runtime shut down. It uses wait and not get, so the
  // result of serve is not looked at.
  ~Served() {
    token_.cancel();
    done_.wait();
    runtime_->shutdown();
  }

  // curl's answer, head and body, to `method` on `path`; `body` is posted
  // as an Arrow stream when given. Header lines are passed as written.
  Reply curl(std::string_view method, std::string_view path, std::vector<std::string> headers,
             const std::optional<std::vector<uint8_t>>& body = std::nullopt) const {
    // -i puts the head in front of the body, which Reply relies on. -sS hides the progress meter
    // but keeps error messages.
    std::string command = "curl -sS -i --http1.1 -X " + std::string(method);
    // Declared outside the `if` so that the file lives until RunTool has returned; inside the
    // block it would be destroyed before curl reads it.
    std::optional<TempFile> file;
    if (body) {
      file.emplace(*body);
      // --data-binary posts the bytes unchanged, where plain --data would strip line breaks from
      // the file. The content type is set because curl would otherwise label the body as a form.
      command += " --data-binary @" + file->path() +
                 " -H 'Content-Type: application/vnd.apache.arrow.stream'";
    }
    // Each line goes between single quotes, so it must not contain one itself.
    for (const std::string& line : headers) command += " -H '" + line + "'";
    command += " http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    const std::vector<uint8_t> out = RunTool(command);
    return Reply{std::string(out.begin(), out.end())};
  }
  Reply call(std::string_view method, const std::string& x, std::vector<std::string> headers = {}) const {
    return curl("POST", "/" + std::string(method), std::move(headers), RequestBody(method, x));
  }

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
  runtime::CancellationToken token_;
  std::future<Result<void>> done_;
  uint16_t port_ = 0;
};

// Bearer "alice", "bob" and "alice-b1" (alice with a peer-evidence binding);
// "denied" is refused; anyone else is anonymous.
Result<auth::AuthContext> ByBearer(const auth::AuthRequest& request) {
  auto value = request.header("authorization");
  // A missing header or another scheme is no failure: the call goes on as anonymous and reaches
  // the handlers. Of the values tested, "denied" alone is turned away here.
  if (!value || !value->starts_with("Bearer ")) return auth::AuthContext::Anonymous();
  // Skips the 7 characters of "Bearer " and copies the rest, since the header value is only a
  // view.
  const std::string token(value->substr(7));
  if (token == "denied") return errors::Fail("PermissionError", "credential refused");
  auth::AuthContext caller;
  caller.domain = "bearer";
  caller.authenticated = true;
  // "alice" and "alice-b1" end up with the same domain and principal and differ in one claim. That
  // lets a test show that a session token is tied to the claim too, not just to the name.
  caller.principal = token == "alice-b1" ? "alice" : token;
  if (token == "alice-b1") caller.claims["peer_evidence_binding"] = "b1";
  return caller;
}

const std::string kAlice = "Authorization: Bearer alice";
const std::string kBob = "Authorization: Bearer bob";
const std::string kAliceBound = "Authorization: Bearer alice-b1";

// Turns the token issued in an answer into a complete request header line for curl. The header has
// the same name in both directions.
std::string Token(const Reply& reply) { return "tazu-session: " + reply.header("tazu-session"); }

class HttpStickyTest : public ::testing::Test {
 protected:
  // Builds the state of one worker. Calls within one test share key_ and the clock, so two workers
  // made here differ in their server id alone, apart from `sticky`.
  std::shared_ptr<const HttpState> State(std::string server_id, bool sticky) {
    auto rpc = server::RpcServerBuilder::New(std::move(server_id)).build();
    RegisterMethods(*rpc);
    // The clock closure captures the fixture, which must outlive the state; a Served local to the
    // test body is destroyed first. Time is base_ plus offset_, so it stands still until Advance
    // is called. The echo pair "bad name" has a space, which a header name cannot contain.
    auto state =
        HttpStateBuilder()
            .server(rpc)
            .authenticate(ByBearer)
            .request_timeout(10s)
            .token_key(key_)
            .sticky_sessions(sticky)
            .sticky_echo_headers({{"worker", "w1"}, {"bad name", "x"}})
            .monotonic_clock([this] { return base_ + std::chrono::nanoseconds(offset_.load()); })
            .build();
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. The message is
    // evaluated only on failure, so error() is not called on a good state.
    EXPECT_TRUE(state.has_value()) << state.error().ToString();
    return *state;
  }

  // open "text|seconds" (no seconds: the default lifetime) answers the new
  // session's id and whether the client accepts sessions; read answers the
  // state's text; close whether a session was removed; open_twice both ids.
  //
  // The exchange stream "basket" opens a session holding its parameter at
  // /init; each exchange turn answers the state of the session it names.
  static void RegisterMethods(server::RpcServer& rpc) {
    auto unary = [&](std::string name, server::UnaryHandler handler) {
      rpc.register_method(
          server::MethodInfo::unary(std::move(name), XSchema(), YSchema(), std::move(handler)));
    };
    // Copies row 0 of the parameter into a string of its own, so that the text does not depend on
    // the temporary array.
    auto x = [](const server::Request& r) {
      return std::string(arrow::StringArray(r.column("x")).GetView(0));
    };
    unary("open", [x](const server::Request& r, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
      if (!c.sticky()) return errors::Fail("RuntimeError", "no sticky sink");
      const std::string text = x(r);
      // "t|10" gives the state "t" and 10 seconds, "z|0" gives "z" and a lifetime of zero. "cart"
      // has no bar: substr(0, npos) takes the whole text and the lifetime stays unset. A bar with
      // nothing after it leaves it unset too.
      const size_t bar = text.find('|');
      std::optional<std::chrono::nanoseconds> lifetime;
      if (bar != std::string::npos && bar + 1 < text.size())
        lifetime = std::chrono::seconds(std::stoi(text.substr(bar + 1)));
      TAZU_RETURN_NOT_OK(c.sticky()->open(std::make_shared<std::string>(text.substr(0, bar)), lifetime));
      // The id is already available within the call that opened the session. It has 24 characters,
      // so with "|accepts" the result has 32.
      return Utf8Batch("y", *c.sticky()->current_session_id() +
                                (c.sticky()->client_accepts() ? "|accepts" : "|-"));
    });
    unary("read",
          [](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            // Tells two cases apart: "no sink" when the server has no sticky sessions, "-" when it
            // has them but the call names none.
            if (!c.sticky()) return Utf8Batch("y", "no sink");
            // The cast is unchecked. It holds because the methods here that open a session store a
            // std::string; storing another type would break this reader and BasketTurn.
            auto state = std::static_pointer_cast<std::string>(c.sticky()->current_state());
            return Utf8Batch("y", state ? *state : "-");
          });
    unary("close",
          [](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            // Needs a sticky sink, so the tests call it on sticky workers alone. `removed` is
            // false when the call has no session, which is not an error.
            TAZU_ASSIGN_OR_RETURN(bool removed, c.sticky()->close());
            return Utf8Batch("y", removed ? "removed" : "none");
          });
    unary("open_twice",
          [](const server::Request&, const server::CallContext& c) -> Result<arrow::RecordBatchPtr> {
            TAZU_RETURN_NOT_OK(c.sticky()->open(std::make_shared<std::string>("first"), std::nullopt));
            // Copied before the second open, because afterwards current_session_id names the
            // second session. Two ids of 24 characters and a bar make the 49 that the test checks.
            const std::string first = *c.sticky()->current_session_id();
            TAZU_RETURN_NOT_OK(c.sticky()->open(std::make_shared<std::string>("second"), std::nullopt));
            return Utf8Batch("y", first + "|" + *c.sticky()->current_session_id());
          });
    rpc.register_method(
        server::MethodInfo::stream(
            "basket", server::MethodKind::kExchange, XSchema(),
            [x](const server::Request& r, const server::CallContext& c) -> Result<stream::StreamResult> {
              if (!c.sticky()) return errors::Fail("RuntimeError", "no sticky sink");
              // Opened while /init runs, so the answer to /init carries the session token next to
              // the stream's state token.
              TAZU_RETURN_NOT_OK(c.sticky()->open(std::make_shared<std::string>(x(r)), std::nullopt));
              return stream::StreamResult{
                  .state = stream::StreamStateKind(std::make_unique<BasketTurn>()),
                  .header = nullptr,
                  .output_schema = YSchema(),
                  .input_schema = nullptr,
                  .header_metadata = std::nullopt};
            })
            .with_state_decoder([](std::span<const uint8_t>) -> Result<stream::StreamStateKind> {
              // The bytes are ignored: a turn has no data of its own, as what it answers lives in
              // the session. The decoder is still needed, because an exchange request rebuilds the
              // state object from its token.
              return stream::StreamStateKind(std::make_unique<BasketTurn>());
            }));
  }

  // An exchange turn of "basket": the named session's state, "-" without one.
  class BasketTurn final : public stream::ExchangeState {
   public:
    Result<void> exchange(const arrow::RecordBatch&, stream::OutputCollector& out,
                          const server::CallContext& c) override {
      if (!c.sticky()) return errors::Fail("RuntimeError", "no sticky sink");
      auto state = std::static_pointer_cast<std::string>(c.sticky()->current_state());
      // Same convention as "read", so the result can be compared with the same strings in both
      // tests.
      return out.emit(Utf8Batch("y", state ? *state : "-"));
    }
    void on_cancel(const server::CallContext&) override {}
    // A fixed byte, the same for each turn, since there is nothing to carry forward.
    Result<std::vector<uint8_t>> encode_state() const override { return std::vector<uint8_t>{'b'}; }
  };

  // Moves the injected clock for the workers of this fixture. Nothing sleeps, so minutes of
  // lifetime pass at once.
  void Advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }

  // Shared by the states of one test, so worker-2 can open a token issued by worker-1 and get as
  // far as comparing server ids.
  std::array<uint8_t, 32> key_{7, 7, 7};
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because the server's threads read the clock while the test thread advances it.
  std::atomic<int64_t> offset_{0};
};

// Both constants include the "error: " that Reply::result adds. This one is for a token that
// verifies but whose session is gone. A token presented by another caller gets kUnverified
// instead, although the wording here mentions a principal mismatch.
constexpr const char* kLost = "error: session not found, expired, or principal mismatch";
constexpr const char* kUnverified = "error: session token verification failed";

TEST_F(HttpStickyTest, SessionsOverCurl) {
  Served worker(State("worker-1", true));

  // Opening: the token, the echo pair that forms a header, the accept flag.
  Reply opened = worker.call("open", "cart", {kAlice, "tazu-session-accept: TRUE"});
  ASSERT_EQ(opened.status(), 200) << opened.raw;
  ASSERT_FALSE(opened.header("tazu-session").empty());
  EXPECT_EQ(opened.result().size(), 24u + 8u);
  EXPECT_TRUE(opened.result().ends_with("|accepts"));
  EXPECT_EQ(opened.header("tazu-echo-worker"), "w1");
  EXPECT_FALSE(opened.has_header("tazu-echo-bad"));
  EXPECT_FALSE(opened.has_header("tazu-session-close"));
  // "TRUE" counted as acceptance above, "yes" does not. The session is opened all the same;
  // acceptance is merely reported to the handler. substr(24) skips the id.
  EXPECT_EQ(worker.call("open", "other", {kAlice, "tazu-session-accept: yes"}).result().substr(24), "|-");
  const std::string token = Token(opened);

  // In these rows `token` is a whole header line. "tazu-session;" is curl's way to send a header
  // with an empty value. The flipped row replaces the last character by 'A', or by 'Q' when it
  // already is 'A', so that it differs in both cases.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string result;
  } cases[] = {
      {"the session", {kAlice, token}, "cart"},
      {"no token", {kAlice}, "-"},
      {"an empty token", {kAlice, "tazu-session;"}, "-"},
      {"padding appended", {kAlice, token + "="}, kUnverified},
      {"a bit flipped",
       {kAlice, token.substr(0, token.size() - 1) + (token.back() == 'A' ? "Q" : "A")},
       kUnverified},
      {"another principal", {kBob, token}, kUnverified},
      {"anonymous", {token}, kUnverified},
      {"another evidence binding", {kAliceBound, token}, kUnverified},
  };
  for (const Case& c : cases) {
    Reply reply = worker.call("read", "", c.headers);
    // A refused token is reported inside the stream, so the HTTP status stays 200 and the error
    // header tells the two outcomes apart.
    EXPECT_EQ(reply.status(), 200) << c.name;
    EXPECT_EQ(reply.result(), c.result) << c.name;
    const bool lost = c.result.starts_with("error: ");
    EXPECT_EQ(reply.header("x-tazu-rpc-error"), lost ? "true" : "") << c.name;
    // Only answers of calls that ran carry the echo pairs.
    EXPECT_EQ(reply.header("tazu-echo-worker"), lost ? "" : "w1") << c.name;
  }

  // Two workers sharing the key: the other one names the mismatch.
  Served other(State("worker-2", true));
  // The message differs from kUnverified because the shared key lets this worker open the token
  // and read who issued it.
  EXPECT_EQ(other.call("read", "", {kAlice, token}).result(),
            "error: session token was issued by a different worker (server_id mismatch)");

  // Closing in a call: the answer says so, and the session is gone.
  Reply closed = worker.call("close", "", {kAlice, token});
  EXPECT_EQ(closed.result(), "removed");
  EXPECT_EQ(closed.header("tazu-session-close"), "true");
  // The token itself still verifies, so the answer is kLost and not kUnverified.
  EXPECT_EQ(worker.call("read", "", {kAlice, token}).result(), kLost);
  Reply nothing_to_close = worker.call("close", "", {kAlice});
  EXPECT_EQ(nothing_to_close.result(), "none");
  // The header follows from the handler having called close, not from a session having been
  // removed.
  EXPECT_EQ(nothing_to_close.header("tazu-session-close"), "true");

  // Opening twice: the answer carries the second token; the first session
  // stays until it expires.
  Reply twice = worker.call("open_twice", "", {kAlice});
  const std::string ids = twice.result();
  ASSERT_EQ(ids.size(), 49u);
  EXPECT_EQ(worker.call("read", "", {kAlice, Token(twice)}).result(), "second");
  EXPECT_EQ(twice.count("tazu-session"), 1u);

  // DELETE: 204 with the close header, then 200; neither has a body.
  Reply deleted = worker.curl("DELETE", "/__session__", {kAlice, Token(twice)});
  EXPECT_EQ(deleted.status(), 204) << deleted.raw;
  EXPECT_EQ(deleted.header("tazu-session-close"), "true");
  EXPECT_EQ(Body(deleted.raw), "");
  // Requests that close nothing. Each is answered 200 without the close header, so a client can
  // repeat a DELETE without having to treat the second answer as an error.
  struct DeleteCase {
    const char* name;
    std::vector<std::string> headers;
  } refused_deletes[] = {
      {"again", {kAlice, Token(twice)}},
      {"no token", {kAlice}},
      {"another principal", {kBob, Token(opened)}},
      {"not a token", {kAlice, "tazu-session: nope"}},
  };
  for (const DeleteCase& c : refused_deletes) {
    Reply reply = worker.curl("DELETE", "/__session__", c.headers);
    EXPECT_EQ(reply.status(), 200) << c.name;
    EXPECT_FALSE(reply.has_header("tazu-session-close")) << c.name;
    EXPECT_EQ(Body(reply.raw), "") << c.name;
  }
  EXPECT_EQ(worker.call("read", "", {kAlice, Token(twice)}).result(), kLost);
  // Sent without credentials and still answered 204.
  EXPECT_EQ(worker.curl("OPTIONS", "/__session__", {}).status(), 204);
  // The route authenticates its caller like the call routes.
  const std::string kept = Token(worker.call("open", "kept", {kAlice}));
  EXPECT_EQ(worker.curl("DELETE", "/__session__", {"Authorization: Bearer denied", kept}).status(), 401);
  // The refused DELETE had carried a valid session token; reading the session afterwards shows
  // that the refusal came before anything was removed.
  EXPECT_EQ(worker.call("read", "", {kAlice, kept}).result(), "kept");
}

TEST_F(HttpStickyTest, AStreamOpensItsSessionAtInitAndReadsItInItsExchanges) {
  Served worker(State("worker-1", true));
  Reply init = worker.curl("POST", "/basket/init", {kAlice}, RequestBody("basket", "cart"));
  ASSERT_EQ(init.status(), 200) << init.raw;
  EXPECT_EQ(init.header("x-tazu-rpc-error"), "");
  ASSERT_FALSE(init.header("tazu-session").empty());
  EXPECT_EQ(init.header("tazu-echo-worker"), "w1");
  // Two separate tokens from here on: the state token goes back in the body and continues the
  // stream, the session token goes back in a header and selects the session.
  const std::string state_token = init.metadata(kStateTokenKey);
  ASSERT_FALSE(state_token.empty());
  const std::string session = Token(init);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string result;
  } cases[] = {
      {"the session", {kAlice, session}, "cart"},
      {"no session", {kAlice}, "-"},
      {"another principal", {kBob, session}, kUnverified},
  };
  // The same state token serves each row, so the rows differ only in their headers. No answer
  // repeats the session token, because a turn opens no session.
  for (const Case& c : cases) {
    Reply turn = worker.curl("POST", "/basket/exchange", c.headers, ExchangeBody(state_token));
    EXPECT_EQ(turn.status(), 200) << c.name << "\n" << turn.raw;
    EXPECT_EQ(turn.result(), c.result) << c.name;
    EXPECT_FALSE(turn.has_header("tazu-session")) << c.name;
  }

  // Closed by a unary call, the session is lost to the stream's next turn.
  EXPECT_EQ(worker.call("close", "", {kAlice, session}).result(), "removed");
  // The state token is still good, so the error concerns the session alone.
  EXPECT_EQ(
      worker.curl("POST", "/basket/exchange", {kAlice, session}, ExchangeBody(state_token)).result(),
      kLost);
}

// The clock stands still between Advance calls, so the three sessions are opened at the same
// instant and their deadlines can be worked out exactly.
TEST_F(HttpStickyTest, LifetimesRunOnTheMonotonicClock) {
  Served worker(State("worker-1", true));
  const std::string zero = Token(worker.call("open", "z|0", {kAlice}));
  const std::string ten = Token(worker.call("open", "t|10", {kAlice}));
  const std::string by_default = Token(worker.call("open", "d", {kAlice}));
  // A lifetime of zero still holds at the instant of opening; one nanosecond later it is over. A
  // session therefore lives up to and including its deadline.
  EXPECT_EQ(worker.call("read", "", {kAlice, zero}).result(), "z");
  Advance(1ns);
  EXPECT_EQ(worker.call("read", "", {kAlice, zero}).result(), kLost);
  // Use does not extend a session.
  Advance(9s);
  // 9 s and 1 ns after opening, within the 10 s. The read must not move the deadline: one second
  // later, at 10 s and 1 ns, the session is lost.
  EXPECT_EQ(worker.call("read", "", {kAlice, ten}).result(), "t");
  Advance(1s);
  EXPECT_EQ(worker.call("read", "", {kAlice, ten}).result(), kLost);
  Advance(289s);
  // Now 299 s and 1 ns after opening, and the default lifetime still holds. One more second passes
  // it, which places the default above 299 s and at no more than 300 s and 1 ns.
  EXPECT_EQ(worker.call("read", "", {kAlice, by_default}).result(), "d");
  Advance(1s);
  // 200 and not 204: the expired session counts as nothing to close.
  EXPECT_EQ(worker.curl("DELETE", "/__session__", {kAlice, by_default}).status(), 200);
}

TEST_F(HttpStickyTest, WithoutStickySessionsNothingIsSentOrRouted) {
  Served worker(State("worker-1", false));
  // The malformed token is ignored rather than refused, because this server does not look at
  // session headers; the handler runs and finds no sink.
  Reply reply =
      worker.call("read", "", {kAlice, "tazu-session: not-a-token", "tazu-session-accept: true"});
  EXPECT_EQ(reply.result(), "no sink");
  EXPECT_EQ(worker.call("open", "x", {kAlice}).result(), "error: no sticky sink");
  for (const char* name : {"tazu-session", "tazu-session-close", "tazu-echo-worker"}) {
    EXPECT_FALSE(reply.has_header(name)) << name;
  }
  EXPECT_EQ(worker.curl("DELETE", "/__session__", {kAlice}).status(), 405);
}

}  // namespace
}  // namespace tazu_rpc::http
