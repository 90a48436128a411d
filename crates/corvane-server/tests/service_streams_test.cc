// The whole gateway end to end through the connection serve loop over a
// socketpair: sessions, DDL, bind exchanges, large results read turn by
// turn with result streams, catalog calls, options, transactions, cancel,
// and sealed partitions - against SQLite, DuckDB and the mock driver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "arrow/builder.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_schemas.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/service/bind_cursor.h"
#include "corvane_server/service/result_cursor.h"
#include "corvane_server/service/server.h"
#include "driver_paths.h"
#include "service_test_support.h"
#include "session_fixtures.h"
#include "tazu_rpc/stream/output_collector.h"

namespace corvane_server::service {
namespace {

using namespace std::chrono_literals;
using corvane_protocol::JsonOptionValue;
using testing::CallMetadata;
using testing::InnerColumn;
using testing::InnerText;
using testing::Param;
using testing::ParamBatch;
using testing::TypedBatch;

// Everything a client saw of one stream call.
struct StreamOutcome {
  // Data batches in the order they arrived; log and error batches are left out.
  std::vector<arrow::RecordBatchPtr> batches;
  // Either an error batch sent by the server or a failure to read the stream itself.
  std::optional<tazu_rpc::RpcError> error;
  bool finished = false;  // the server ended the output stream
};

// One bind-exchange input turn: a batch to upload, or the finish turn; or a
// raw turn batch as a client could send it.
struct Turn {
  arrow::RecordBatchPtr data;  // null: finish turn
  arrow::RecordBatchPtr raw;   // when set, sent as it is
};

// Builds the one-row turn the bind methods expect: the batch as IPC bytes, and the finish flag.
// With neither `data` nor `raw` set, the payload stays empty and the flag is true; `raw` wins over
// `data` and skips the encoding.
arrow::RecordBatchPtr TurnBatch(const Turn& turn) {
  if (turn.raw) return turn.raw;
  std::vector<uint8_t> payload;
  // The 1 GiB allowance is well above the gateway's 64 MiB bind limit, so an oversized upload is
  // refused by the server and not by this encoder.
  if (turn.data) payload = corvane_protocol::EncodeBatchIpc(*turn.data, 1ull << 30).value();
  arrow::BinaryBuilder ipc;
  EXPECT_TRUE(
      ipc.Append(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())).has_value());
  arrow::BooleanBuilder finish;
  EXPECT_TRUE(finish.Append(turn.data == nullptr).has_value());
  return *arrow::RecordBatch::Make(corvane_protocol::BindTurnSchema(), 1,
                                   {*ipc.Finish(), *finish.Finish()});
}

// A client on one connection of the gateway's serve loop that also drives
// stream calls turn by turn.
class Client : public testing::Connection {
 public:
  using testing::Connection::Connection;

  // Hides the base class method to add the routing metadata to each call.
  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const arrow::RecordBatchPtr& params) {
    return testing::Connection::Call(method, params, RoutedMetadata(method));
  }
  tazu_rpc::Result<arrow::RecordBatchPtr> Call(const std::string& method,
                                               const std::vector<Param>& params) {
    return Call(method, ParamBatch(params));
  }
  template <typename R>
  tazu_rpc::Result<arrow::RecordBatchPtr> Typed(const std::string& method, R record) {
    return Call(method, TypedBatch(std::move(record)));
  }

  // A stream call: one input batch per turn (`inputs`), reading each turn's
  // answer before the next is sent; stops at the end of the output stream.
  // `cancel_at`: that turn carries "tazu_rpc.cancel" instead.
  StreamOutcome Stream(const std::string& method, const std::vector<Param>& params,
                       const arrow::SchemaPtr& input_schema,
                       const std::vector<arrow::RecordBatchPtr>& inputs,
                       std::optional<size_t> cancel_at = std::nullopt) {
    StreamOutcome outcome;
    // The request is a complete IPC stream of its own. The turns follow as a second stream on the
    // same socket, while the answers come back on it in the other direction.
    SendRequest(method, ParamBatch(params));
    tazu_rpc::wire::FdSink sink(client_fd());
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, input_schema);
    EXPECT_TRUE(writer.has_value());
    tazu_rpc::wire::FdSource source(client_fd());
    auto reader = tazu_rpc::wire::IpcStreamReader::Open(source);
    EXPECT_TRUE(reader.has_value()) << reader.error().ToString();
    // Reads up to the next data batch, error batch or end of stream.
    auto read_turn = [&]() -> bool {
      while (true) {
        auto next = reader->NextMessage();
        if (!next) {
          outcome.error = next.error();
          return false;
        }
        if (!next->has_value()) {
          outcome.finished = true;
          return false;
        }
        // Batches without a log level are data. The others carry messages and do not count as the
        // answer to a turn, so reading goes on after them.
        auto level = (*next)->metadata.find("tazu_rpc.log_level");
        if (level == (*next)->metadata.end()) {
          outcome.batches.push_back((*next)->batch);
          return true;
        }
        // The loop does not return here: it reads on, normally to the end of the stream that
        // follows, so an outcome can have both `error` and `finished` set.
        if (level->second == "EXCEPTION")
          outcome.error = testing::ErrorFromMetadata((*next)->metadata);
      }
    };
    // The inputs are an upper bound. A long list is abandoned as soon as the server ends the
    // stream or reports an error.
    for (size_t i = 0; i < inputs.size() && !outcome.finished && !outcome.error; ++i) {
      // The cancel turn sends the same batch as an ordinary one; only its metadata differs.
      if (cancel_at && *cancel_at == i) {
        EXPECT_TRUE(
            (*writer)->WriteBatch(*inputs[i], tazu_rpc::MetadataMap{{"tazu_rpc.cancel", "1"}}).has_value());
      } else {
        EXPECT_TRUE((*writer)->WriteBatch(*inputs[i]).has_value());
      }
      if (!read_turn()) break;
    }
    // The input stream is ended on every path, after an early stop or an error too, so that the
    // next request on this connection follows a complete stream.
    EXPECT_TRUE((*writer)->Finish().has_value());
    // Whatever is left of the output stream (its end after an error batch).
    while (!outcome.finished) {
      // Messages drained here are dropped, not added to the outcome. As the end is noted here too,
      // `finished` can be true for a client that stopped after a few turns; it does not prove that
      // the whole result was read.
      auto next = reader->NextMessage();
      if (!next) break;
      if (!next->has_value()) outcome.finished = true;
    }
    return outcome;
  }

  // Sends up to `max_turns` empty ticks, each asking for one batch, starting at `sequence`. With 3
  // turns at most three batches come back; the default is meant to outlast any result used here,
  // so the server's end of stream stops the read.
  StreamOutcome ReadResult(const std::string& session, const std::string& result, int64_t sequence,
                           size_t max_turns = 10000, std::optional<size_t> cancel_at = std::nullopt) {
    // A batch with no columns and no rows: the tick carries no data, its arrival is the request
    // for the next batch. The same batch is reused for each turn.
    auto tick = *arrow::RecordBatch::Make(arrow::schema({}), 0, {});
    return Stream("read_result",
                  {{"session_id", session}, {"result_id", result}, {"sequence", sequence}},
                  tick->schema(), std::vector<arrow::RecordBatchPtr>(max_turns, tick), cancel_at);
  }

  // The parameter schema travels in the request, ahead of any data. Each turn is sent just as
  // listed, so a caller that leaves out the finish turn ends the input without one.
  StreamOutcome Bind(const std::string& method, const std::string& session, const std::string& statement,
                     const arrow::SchemaPtr& schema, const std::vector<Turn>& turns) {
    std::vector<arrow::RecordBatchPtr> inputs;
    for (const Turn& t : turns) inputs.push_back(TurnBatch(t));
    return Stream(method,
                  {{"session_id", session},
                   {"statement_id", statement},
                   {"schema_ipc", corvane_protocol::EncodeSchema(*schema).value()}},
                  corvane_protocol::BindTurnSchema(), inputs);
  }

 private:
  // Shared by plain calls and stream requests, so both name the protocol in the same way.
  static tazu_rpc::MetadataMap RoutedMetadata(const std::string& method) {
    auto metadata = CallMetadata(method);
    metadata["tazu_rpc.protocol"] = "org.mirelund.Corvane.v1";
    return metadata;
  }

  // Writes the parameters as a stream of one batch and ends it. It does not read the answer; that
  // is left to Stream.
  void SendRequest(const std::string& method, const arrow::RecordBatchPtr& params) {
    tazu_rpc::wire::FdSink sink(client_fd());
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, params->schema());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->WriteBatch(*params, RoutedMetadata(method)).has_value());
    ASSERT_TRUE((*writer)->Finish().has_value());
  }
};

// Targets "sqlite" (a file), "duckdb" (in memory) and "mock".
struct Gateway {
  // Declared first and therefore destroyed last: the directory with the SQLite file outlives the
  // manager and the server that use it.
  corvane_server::testing::TempDir dir;
  std::shared_ptr<session::SessionManager> manager;
  std::shared_ptr<tazu_rpc::server::RpcServer> server;

  // Each Gateway has its own directory, manager and server, so tests share no sessions, tables or
  // results.
  Gateway() {
    auto targets = std::make_shared<session::TargetMap>();
    config::TargetConfig sqlite;
    sqlite.driver = corvane_server::testing::SqliteDriverPath();
    sqlite.database_options = {{"uri", JsonOptionValue::String((dir.path() / "e2e.db").string())}};
    // Only this target lets clients set a connection option, which is why the transaction steps
    // below run on SQLite alone.
    sqlite.allowed_client_connection_options = {"adbc.connection.autocommit"};
    (*targets)["sqlite"] = sqlite;
    config::TargetConfig duck;
    duck.driver = corvane_server::testing::DuckDbPath();
    duck.entrypoint = "duckdb_adbc_init";
    (*targets)["duckdb"] = duck;
    // One configuration under two names: a partition refused between "mock" and "mock2" can differ
    // only in the target name.
    config::TargetConfig mock;
    mock.driver = corvane_server::testing::MockDriverPath();
    (*targets)["mock"] = mock;
    (*targets)["mock2"] = mock;
    manager = session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, {}, std::nullopt, 30s);
    // 64 << 20 is 67108864 bytes, the number quoted in the bind stream's limit error.
    server = build_server_with_max_bind(manager, "e2e", 64 << 20);
  }
};

tazu_rpc::auth::AuthContext Alice() { return testing::User("alice"); }
tazu_rpc::auth::AuthContext Bob() { return testing::User("bob"); }

// A failure is recorded but not fatal, and yields an empty handle, so the calls that follow fail
// as well; look at the first failure in the log.
std::string Open(Client& client, const std::string& target) {
  auto answer = client.Typed("open_connection",
                             corvane_protocol::requests::OpenConnectionRequest{target, {}, {}});
  // The streamed message is evaluated only when the check fails, so error() is not reached on a
  // successful answer.
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  return answer ? InnerText(*answer, "session_id") : "";
}

std::string Statement(Client& client, const std::string& session) {
  auto answer = client.Call("new_statement", {{"session_id", session}});
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  return answer ? InnerText(*answer, "statement_id") : "";
}

// The ASSERT leaves this helper only. If setting the query fails, the calling test still goes on
// to its next step.
void Sql(Client& client, const std::string& session, const std::string& statement,
         const std::string& sql) {
  auto set = client.Call("set_sql_query",
                         {{"session_id", session}, {"statement_id", statement}, {"sql", sql}});
  ASSERT_TRUE(set.has_value()) << set.error().ToString();
}

// Runs the statement's current query together with the data bound to it. An absent result can mean
// a failed call, which has been recorded as a test failure, or a driver that gave no row count.
std::optional<int64_t> Update(Client& client, const std::string& session, const std::string& statement) {
  auto answer = client.Call("execute_update", {{"session_id", session}, {"statement_id", statement}});
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  if (!answer) return std::nullopt;
  auto column = InnerColumn(*answer, "rows_affected");
  if (!column || column->IsNull(0)) return std::nullopt;
  return arrow::Int64Array(column->data()).Value(0);
}

// Returns a handle only; the rows are fetched with ReadResult under the same session.
std::string Execute(Client& client, const std::string& session, const std::string& statement) {
  auto answer = client.Call("execute", {{"session_id", session}, {"statement_id", statement}});
  EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
  return answer ? InnerText(*answer, "result_id") : "";
}

int64_t Rows(const StreamOutcome& outcome) {
  int64_t rows = 0;
  for (const auto& b : outcome.batches) rows += b->num_rows();
  return rows;
}

// Takes the column to be int64 and without nulls; the values are read with no check of either.
// Together with Rows it shows lost or repeated rows without comparing every value.
int64_t SumInt64(const StreamOutcome& outcome, int column) {
  int64_t sum = 0;
  for (const auto& b : outcome.batches) {
    const arrow::Int64Array values(b->column(column)->data());
    for (int64_t i = 0; i < values.length(); ++i) sum += values.Value(i);
  }
  return sum;
}

// Both lists must have the same length, because the row count is taken from `a` alone.
arrow::RecordBatchPtr Params(std::vector<int64_t> a, std::vector<std::string> b) {
  arrow::Int64Builder ab;
  arrow::StringBuilder bb;
  for (auto v : a) EXPECT_TRUE(ab.Append(v).has_value());
  for (auto& v : b) EXPECT_TRUE(bb.Append(v).has_value());
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  return *arrow::RecordBatch::Make(schema, static_cast<int64_t>(a.size()), {*ab.Finish(), *bb.Finish()});
}

// An error without a kind gives an empty string, which matches none of the expected statuses.
std::string ErrorStatus(const tazu_rpc::RpcError& error) { return error.error_kind.value_or(""); }

// The parameter is both the engine under test and the name of the target to open. A new fixture,
// and so a new Gateway, is made for each test and engine.
class GatewayEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  Gateway gateway_;
};

// The conversation both SQL engines must hold alike.
TEST_P(GatewayEndToEnd, DdlBindExecuteAndReadEveryBatch) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, GetParam());
  // This one statement creates the table, takes both uploads and inserts their rows; a new query
  // text replaces the old one.
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "CREATE TABLE t (a BIGINT, b VARCHAR)");
  Update(client, session, stmt);

  // bind: one data turn and a finish turn, two {ok: true} answers.
  Sql(client, session, stmt, "INSERT INTO t VALUES (?, ?)");
  // Also supplies the schema for all uploads of this test: `a` is int64 and `b` is a string, in
  // the order of the placeholders.
  auto one = Params({1}, {"one"});
  auto bound = client.Bind("bind", session, stmt, one->schema(), {{one, nullptr}, {nullptr, nullptr}});
  ASSERT_FALSE(bound.error) << bound.error->ToString();
  EXPECT_TRUE(bound.finished);
  ASSERT_EQ(bound.batches.size(), 2u);
  // The second answer belongs to the finish turn, so its true value confirms the bind as a whole
  // and not just the receipt of a batch.
  EXPECT_TRUE(arrow::BooleanArray(bound.batches[1]->column(0)->data()).Value(0));
  Update(client, session, stmt);

  // bind_stream: three batches bound in order (one row each: DuckDB binds
  // no multi-row batches).
  auto streamed = client.Bind("bind_stream", session, stmt, one->schema(),
                              {{Params({2}, {"two"}), nullptr},
                               {Params({3}, {"three"}), nullptr},
                               {Params({4}, {"four"}), nullptr},
                               {nullptr, nullptr}});
  ASSERT_FALSE(streamed.error) << streamed.error->ToString();
  // Three data turns and the finish turn, each with its own answer.
  EXPECT_EQ(streamed.batches.size(), 4u);
  Update(client, session, stmt);

  // bind with two data turns fails at the finish turn.
  auto twice = client.Bind("bind", session, stmt, one->schema(),
                           {{one, nullptr}, {one, nullptr}, {nullptr, nullptr}});
  ASSERT_TRUE(twice.error);
  EXPECT_EQ(twice.error->error_type, "AdbcError");
  EXPECT_NE(twice.error->message.find("bind requires exactly one record batch"), std::string::npos);

  // A finish turn with a payload cancels the upload.
  auto raw_finish = TurnBatch({one, nullptr});
  raw_finish = *arrow::RecordBatch::Make(raw_finish->schema(), 1, {raw_finish->column(0), *[] {
                                                                     arrow::BooleanBuilder b;
                                                                     (void)b.Append(true);
                                                                     return b.Finish();
                                                                   }()});
  // `data` is null here, yet no empty finish turn is sent, because `raw` takes precedence.
  auto bad = client.Bind("bind", session, stmt, one->schema(), {{nullptr, raw_finish}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->error_type, "ValueError");
  EXPECT_EQ(bad.error->message, "invalid typed wire data: bind finish payload must be empty");

  // A fresh statement: the insert's has its bound data consumed.
  const std::string query = Statement(client, session);
  Sql(client, session, query, "SELECT a, b FROM t ORDER BY a");
  auto result = Execute(client, session, query);
  auto read = client.ReadResult(session, result, 0);
  ASSERT_FALSE(read.error) << read.error->ToString();
  EXPECT_TRUE(read.finished);
  // One row came from `bind` and three from `bind_stream`. The two refused uploads were never
  // executed, so they add nothing.
  EXPECT_EQ(Rows(read), 4);
  EXPECT_EQ(SumInt64(read, 0), 1 + 2 + 3 + 4);

  // A large result, read batch by batch to the end.
  const int64_t n = 200000;
  Sql(client, session, query,
      GetParam() == "duckdb"
          ? "SELECT range::BIGINT AS v, 'row-' || range::VARCHAR AS label FROM range(" +
                std::to_string(n) + ")"
          : "WITH RECURSIVE c(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM c WHERE v < " +
                std::to_string(n - 1) + ") SELECT v, 'row-' || v AS label FROM c");
  result = Execute(client, session, query);
  // Three turns, then a client that lost the third answer asks again.
  auto partial = client.ReadResult(session, result, 0, 3);
  ASSERT_FALSE(partial.error) << partial.error->ToString();
  ASSERT_EQ(partial.batches.size(), 3u);
  // Sequence 2 was the last one answered, so it may be asked for again and must give the same
  // batch, not the following one.
  auto again = client.ReadResult(session, result, 2, 1);
  ASSERT_FALSE(again.error) << again.error->ToString();
  ASSERT_EQ(again.batches.size(), 1u);
  EXPECT_TRUE(again.batches[0]->Equals(*partial.batches[2]));
  // Going on at 3 shows that the repeated read did not move the result forward.
  read = client.ReadResult(session, result, 3);
  ASSERT_FALSE(read.error) << read.error->ToString();
  EXPECT_TRUE(read.finished);
  // Puts the first three batches in front so that each is counted once. The repeated batch is left
  // out, since it equals the third.
  read.batches.insert(read.batches.begin(), partial.batches.begin(), partial.batches.end());
  EXPECT_GT(read.batches.size(), 3u);
  EXPECT_EQ(Rows(read), n);
  // 200000 * 199999 / 2 = 19999900000, which no 32-bit sum could hold.
  EXPECT_EQ(SumInt64(read, 0), n * (n - 1) / 2);

  // `query` is left open on purpose of coverage: closing the connection must succeed with a
  // statement still in it.
  EXPECT_TRUE(client.Call("close_statement", {{"session_id", session}, {"statement_id", stmt}}));
  EXPECT_TRUE(client.Call("close_connection", {{"session_id", session}}));
}

// Catalog calls hand back a result id like a query does, so their rows are read through the same
// result stream. The table is created first so that the catalog has something to report.
TEST_P(GatewayEndToEnd, CatalogAtEveryDepthOptionsAndTransactions) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, GetParam());
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "CREATE TABLE cat_t (x BIGINT)");
  Update(client, session, stmt);

  // Covers the depths 0 to 3. Only session and depth are set, so no filter is given and at least
  // one row must come back from either engine.
  for (int64_t depth = 0; depth <= 3; ++depth) {
    SCOPED_TRACE(depth);
    corvane_protocol::requests::GetObjectsRequest request;
    request.session_id = session;
    request.depth = depth;
    auto answer = client.Typed("get_objects", request);
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    auto read = client.ReadResult(session, InnerText(*answer, "result_id"), 0);
    ASSERT_FALSE(read.error) << read.error->ToString();
    EXPECT_GE(Rows(read), 1);
  }
  for (const std::string method : {"get_table_types"}) {
    auto answer = client.Call(method, {{"session_id", session}});
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    auto read = client.ReadResult(session, InnerText(*answer, "result_id"), 0);
    ASSERT_FALSE(read.error) << read.error->ToString();
    EXPECT_GE(Rows(read), 1);
  }
  {
    auto answer =
        client.Typed("get_info", corvane_protocol::requests::GetInfoRequest{session, std::nullopt});
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    auto read = client.ReadResult(session, InnerText(*answer, "result_id"), 0);
    ASSERT_FALSE(read.error) << read.error->ToString();
    EXPECT_GE(Rows(read), 1);
  }
  {
    // Unlike the other catalog calls, this one is complete with its answer; there is no result id
    // to read.
    corvane_protocol::requests::GetTableSchemaRequest request;
    request.session_id = session;
    request.table_name = "cat_t";
    auto answer = client.Typed("get_table_schema", request);
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
  }

  // Opening a DuckDB session is configured without any client-settable connection option, so the
  // steps below are limited to SQLite.
  if (GetParam() == "sqlite") {
    // Options: autocommit off, then commit and rollback decide what stays.
    corvane_protocol::requests::SetConnectionOptionRequest off;
    off.session_id = session;
    off.key = "adbc.connection.autocommit";
    off.value = corvane_protocol::responses::WireOptionValue::FromAdbc(
        adbc::OptionValue(std::string("false")));
    auto set = client.Typed("set_connection_option", off);
    ASSERT_TRUE(set.has_value()) << set.error().ToString();
    auto got = client.Call(
        "get_connection_option",
        {{"session_id", session}, {"key", "adbc.connection.autocommit"}, {"value_type", "string"}});
    ASSERT_TRUE(got.has_value()) << got.error().ToString();

    // The value 1 is committed and 2 is rolled back. A count of one row alone would not tell which
    // insert survived; the sum of 1 does.
    Sql(client, session, stmt, "INSERT INTO cat_t VALUES (1)");
    Update(client, session, stmt);
    ASSERT_TRUE(client.Call("commit", {{"session_id", session}}));
    Sql(client, session, stmt, "INSERT INTO cat_t VALUES (2)");
    Update(client, session, stmt);
    ASSERT_TRUE(client.Call("rollback", {{"session_id", session}}));
    Sql(client, session, stmt, "SELECT x FROM cat_t");
    auto read = client.ReadResult(session, Execute(client, session, stmt), 0);
    ASSERT_FALSE(read.error);
    EXPECT_EQ(Rows(read), 1);
    EXPECT_EQ(SumInt64(read, 0), 1);
  }
  EXPECT_TRUE(client.Call("close_connection", {{"session_id", session}}));
}

// These names are passed to Open as they are, so each must be a target that Gateway registers.
INSTANTIATE_TEST_SUITE_P(Engines, GatewayEndToEnd, ::testing::Values("sqlite", "duckdb"));

// Tests that do not vary by engine; each opens the target it needs by name.
class GatewayStreams : public ::testing::Test {
 protected:
  Gateway gateway_;
};

// The steps build on one result: refused reads must leave it usable, then cancelling ends it, and
// only after that may it be gone.
TEST_F(GatewayStreams, ResultStreamSequenceRulesCancelAndOwnership) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, "sqlite");
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "SELECT 1 AS one");

  // A fresh reader result asked at sequence 5, and at -1.
  auto result = Execute(client, session, stmt);
  // Both rounds use the same result and both expect 0, so a refused read does not change the
  // expected sequence.
  for (int64_t asked : {int64_t{5}, int64_t{-1}}) {
    auto read = client.ReadResult(session, result, asked);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->error_type, "AdbcError");
    EXPECT_EQ(ErrorStatus(*read.error), "adbc.invalid_state");
    EXPECT_NE(
        read.error->message.find("invalid result sequence: expected 0, got " + std::to_string(asked)),
        std::string::npos)
        << read.error->message;
  }

  // Another principal cannot read it.
  {
    // Bob has the correct session and result ids and a connection of his own. Knowing the handles
    // is not enough; the principal must match too.
    Client bob(gateway_.server, Bob());
    auto read = bob.ReadResult(session, result, 0);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(ErrorStatus(*read.error), "adbc.unauthorized");
  }

  // Cancelling the stream closes the result.
  auto cancelled = client.ReadResult(session, result, 0, 2, /*cancel_at=*/0);
  EXPECT_FALSE(cancelled.error && cancelled.error->error_type == "AdbcError");
  // Sequence 0 would be valid for an open result, so not_found shows that the result itself is
  // gone.
  auto after = client.ReadResult(session, result, 0);
  ASSERT_TRUE(after.error);
  EXPECT_EQ(ErrorStatus(*after.error), "adbc.not_found");

  // Parameters of the init are ValueErrors.
  auto empty = client.ReadResult(session, "", 0);
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->error_type, "ValueError");
  EXPECT_EQ(empty.error->message, "invalid typed wire data: handle or option key must not be empty");
}

// Repeats the abandoned upload many times, so that a thread or temporary file left behind by each
// would add up and show in the counts.
TEST_F(GatewayStreams, BindExchangesEndedWithoutFinishLeaveNoThreadOrFile) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, "sqlite");
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "SELECT ? AS a, ? AS b");
  const auto temp = std::filesystem::temp_directory_path();
  // Both baselines are taken after the session is open; otherwise its own worker would look like a
  // leak.
  const size_t threads_before = runtime::live_detached_threads();  // the session's worker
  const size_t files_before = corvane_server::testing::OpenFilesIn(temp);

  // Each exchange uploads one batch, then the client ends its input without
  // the finish turn; the connection serves on.
  auto one = Params({1}, {"x"});
  // Odd rounds use `bind` and even ones `bind_stream`, 20 of each.
  for (int i = 0; i < 40; ++i) {
    auto ended =
        client.Bind(i % 2 ? "bind" : "bind_stream", session, stmt, one->schema(), {{one, nullptr}});
    // Ending the input early is no error for the client: it has the answer to its one batch and
    // nothing more.
    ASSERT_FALSE(ended.error) << ended.error->ToString();
    ASSERT_EQ(ended.batches.size(), 1u);
  }
  // The threads may end a little after the exchange, so the test waits up to 10 s for the count to
  // return. Files are counted only afterwards, when no spooler can still hold one.
  EXPECT_TRUE(runtime::wait_for_detached_threads(threads_before, 10s))
      << "an upload's spooler outlived its exchange";
  EXPECT_EQ(corvane_server::testing::OpenFilesIn(temp), files_before);

  // Nothing else of the session was touched: a whole bind still works.
  auto bound = client.Bind("bind", session, stmt, one->schema(), {{one, nullptr}, {nullptr, nullptr}});
  ASSERT_FALSE(bound.error) << bound.error->ToString();
  EXPECT_EQ(bound.batches.size(), 2u);
  EXPECT_TRUE(client.Call("close_connection", {{"session_id", session}}));
}

// Runs the decoders and the rebuilt states directly, without the serve loop, to show that a state
// made from bytes applies the same checks of principal, result, upload and size as a live stream.
TEST_F(GatewayStreams, StateDecodersRebuildStreamsThatStillCheckTheirCaller) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, "sqlite");
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "SELECT 7 AS seven");
  const std::string result = Execute(client, session, stmt);

  const auto* info = gateway_.server->method("read_result");
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->state_decoder);
  // Sequence 0: the rebuilt producer is to deliver the first batch.
  auto cursor = ResultCursor{session, result, 0, std::nullopt}.encode();
  auto state = (*info->state_decoder)(cursor);
  ASSERT_TRUE(state.has_value()) << state.error().ToString();
  ASSERT_NE(state->producer(), nullptr);

  // Only serves to build call contexts; the producer takes its position from the cursor and not
  // from these parameters.
  auto request = tazu_rpc::server::Request::from_read_batch(
      ParamBatch({{"session_id", session}, {"result_id", result}, {"sequence", int64_t{0}}}),
      CallMetadata("read_result"));
  ASSERT_TRUE(request.has_value());
  // Same server and request each time, so the principal is the only thing that varies between
  // contexts.
  auto context_for = [&](tazu_rpc::auth::AuthContext auth) {
    return tazu_rpc::server::CallContext::for_request_on_connection(
        *gateway_.server, *request, tazu_rpc::auth::ConnectionContext{std::move(auth), nullptr});
  };
  {
    // The collector gets no schema because nothing may be emitted: Bob has to be refused first.
    tazu_rpc::stream::OutputCollector out(nullptr);
    auto turn = state->producer()->produce(out, context_for(Bob()));
    ASSERT_FALSE(turn.has_value());
    EXPECT_NE(turn.error().message.find("session does not belong to the authenticated principal"),
              std::string::npos);
  }
  auto schema = arrow::schema({arrow::field("seven", arrow::int64())});
  {
    // The collector wants the result's own schema; take it from a first read.
    auto read = client.ReadResult(session, result, 0, 1);
    ASSERT_EQ(read.batches.size(), 1u);
    tazu_rpc::stream::OutputCollector out(read.batches[0]->schema());
    ASSERT_TRUE(state->producer()->produce(out, context_for(Alice())).has_value());
    EXPECT_TRUE(out.data_emitted());
    auto encoded = state->producer()->encode_state().value();
    // One batch was delivered, so the cursor moves from 0 to 1 and a state rebuilt from it would
    // go on with the next batch.
    EXPECT_EQ(ResultCursor::decode(encoded).value().sequence, 1u);
  }
  // Three bytes that form no cursor must give an error from the decoder itself, before any state
  // exists.
  auto malformed = (*info->state_decoder)(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().error_type, "ProtocolError");

  const auto* bind = gateway_.server->method("bind_stream");
  ASSERT_NE(bind, nullptr);
  // Decoding succeeds for an upload that does not exist, since the decoder only rebuilds the
  // state. The lookup happens at the first exchange, which then reports not_found.
  auto bind_state =
      (*bind->state_decoder)(BindCursor{session, "no-such-upload", 1 << 20}.encode().value());
  ASSERT_TRUE(bind_state.has_value());
  ASSERT_NE(bind_state->exchange(), nullptr);
  tazu_rpc::stream::OutputCollector out(corvane_protocol::EmptyResponseSchema());
  auto turn = bind_state->exchange()->exchange(*TurnBatch({Params({1}, {"x"}), nullptr}), out,
                                               context_for(Alice()));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(ErrorStatus(turn.error()), "adbc.not_found");
  // A payload over the cursor's byte limit is refused.
  auto big = (*bind->state_decoder)(BindCursor{session, "no-such-upload", 8}.encode().value());
  // The cursor allows 8 bytes, less than any IPC payload. The upload is just as unknown as before,
  // yet the size error comes back, so the size is checked ahead of the lookup.
  turn = big->exchange()->exchange(*TurnBatch({Params({1}, {"x"}), nullptr}), out, context_for(Alice()));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error().message, "invalid typed wire data: Arrow IPC payload exceeds configured limit");
  // An empty JSON object has none of the cursor's fields and is refused as well.
  EXPECT_FALSE((*bind->state_decoder)(std::vector<uint8_t>{'{', '}'}).has_value());
}

// Null columns have a length but no buffers, so a tiny message can claim a huge number of rows.
// The three uploads check the total, the single turn and the turn's own columns in that order.
TEST_F(GatewayStreams, BindRowsWithoutBuffersAreChargedAndNeverMaterialised) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, "mock");
  const std::string stmt = Statement(client, session);
  // Makes one all-null column per field. No memory is allocated for the rows, so even 2^40 of them
  // cost the test nothing.
  const auto nulls = [](const arrow::SchemaPtr& schema, int64_t rows) {
    std::vector<arrow::ArrayPtr> columns;
    for (int i = 0; i < schema->num_fields(); ++i) {
      columns.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), rows, {}, rows)));
    }
    return *arrow::RecordBatch::Make(schema, rows, std::move(columns));
  };
  const auto schema = arrow::schema({arrow::field("v", arrow::null())});
  // Each turn's 2^28 rows (32 MiB at a bit each) pass the turn's decoded
  // limit, yet the upload as a whole is charged for them: the second turn
  // takes it past its 64 MiB (by the few hundred bytes of the file), before
  // anything reaches the driver.
  const auto half = nulls(schema, int64_t{1} << 28);
  // The error answers the second turn, at which Stream stops, so the third batch is never sent.
  auto charged = client.Bind("bind_stream", session, stmt, schema,
                             {{half, nullptr}, {half, nullptr}, {half, nullptr}});
  ASSERT_TRUE(charged.error);
  EXPECT_EQ(charged.error->error_type, "AdbcError");
  // The size in the message is matched by its first five digits only. This accepts 67109000 to
  // 67109999, that is 136 to 1135 bytes over the limit, so small changes in the file's overhead do
  // not matter.
  EXPECT_NE(charged.error->message.find("\"bind stream exceeds the 67108864 byte limit (67109"), std::string::npos)
      << charged.error->message;
  // One turn of 2^40 such rows is over the turn's decoded limit.
  auto huge =
      client.Bind("bind_stream", session, stmt, schema, {{nulls(schema, int64_t{1} << 40), nullptr}});
  ASSERT_TRUE(huge.error);
  EXPECT_EQ(huge.error->ToString(),
            "ValueError: invalid typed wire data: decoded Arrow batch exceeds configured limit");
  // A bind turn whose own columns are Null, 2^40 rows long, is refused by
  // the input cast without building 2^40 binary nulls.
  auto turn = nulls(
      arrow::schema({arrow::field("batch_ipc", arrow::null()), arrow::field("finish", arrow::null())}),
      int64_t{1} << 40);
  // Calls Stream directly, because Bind would wrap the data in a proper turn batch, and here the
  // turn itself has the wrong column types.
  auto refused = client.Stream("bind_stream",
                               {{"session_id", session},
                                {"statement_id", stmt},
                                {"schema_ipc", corvane_protocol::EncodeSchema(*schema).value()}},
                               turn->schema(), {turn});
  ASSERT_TRUE(refused.error);
  // 1099511627776 is 2^40, the full row count. Both columns are null; the first one is reported.
  EXPECT_EQ(refused.error->ToString(),
            "ArrowError: Invalid argument error: column 0 ('batch_ipc') is declared as non-nullable but contains "
            "1099511627776 null values");
  // The session goes on.
  auto one = Params({1}, {"one"});
  // The same session and statement must still take a complete bind after the three refusals.
  auto bound = client.Bind("bind", session, stmt, one->schema(), {{one, nullptr}, {nullptr, nullptr}});
  EXPECT_FALSE(bound.error) << bound.error->ToString();
}

TEST_F(GatewayStreams, CancelStatementEndsARunningQuery) {
  Client client(gateway_.server, Alice());
  const std::string session = Open(client, "mock");
  const std::string stmt = Statement(client, session);
  Sql(client, session, stmt, "SELECT slowly");
  corvane_protocol::requests::SetStatementOptionRequest sleep;
  sleep.session_id = session;
  sleep.statement_id = stmt;
  sleep.key = "mock.sleep_ms.StatementExecuteQuery";
  // Sixty seconds, long enough that the query cannot end by itself before the cancel arrives.
  sleep.value =
      corvane_protocol::responses::WireOptionValue::FromAdbc(adbc::OptionValue(int64_t{60000}));
  ASSERT_TRUE(client.Typed("set_statement_option", sleep));

  // Holds the canceller back until this thread is about to call execute. It does not guarantee
  // that the query is already running.
  std::latch started(1);
  std::thread canceller([&] {
    started.wait();
    // A connection of its own is needed, as the first one is busy with execute until the query
    // ends. It has the same principal, to whom the session belongs.
    Client other(gateway_.server, Alice());
    // A cancel that comes before the query waits ends its wait all the same.
    auto cancelled = other.Call("cancel_statement", {{"session_id", session}, {"statement_id", stmt}});
    EXPECT_TRUE(cancelled.has_value()) << cancelled.error().ToString();
  });
  started.count_down();
  auto answer = client.Call("execute", {{"session_id", session}, {"statement_id", stmt}});
  // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(ErrorStatus(answer.error()), "adbc.cancelled");
}

// Follows partitions from sealing to reading. Each refusal below changes one thing compared with a
// read that worked: the principal, the target or a single bit.
TEST_F(GatewayStreams, PartitionsAreSealedForTheirTargetAndPrincipal) {
  Client alice(gateway_.server, Alice());
  const std::string session = Open(alice, "mock");
  const std::string stmt = Statement(alice, session);
  Sql(alice, session, stmt, "SELECT partitioned");
  auto answer = alice.Call("execute_partitions", {{"session_id", session}, {"statement_id", stmt}});
  ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
  auto column = InnerColumn(*answer, "partitions");
  // The column must really be a list, because the array below is built from its raw data.
  ASSERT_TRUE(column && arrow::ListArray::Is(*column));
  const arrow::ListArray partitions(column->data());
  ASSERT_EQ(partitions.value_length(0), 2);
  const arrow::BinaryArray values(partitions.values()->data());
  std::vector<std::vector<uint8_t>> sealed;
  for (int i = 0; i < 2; ++i) {
    // The entries of row 0 start at its offset within the shared child array, not necessarily at
    // index 0.
    auto view = values.GetView(partitions.value_offset(0) + i);
    sealed.emplace_back(view.begin(), view.end());
    EXPECT_EQ(std::string(view.substr(0, 4)), "CVP2");
  }

  // Read through another session of the same principal, twice.
  const std::string reader_session = Open(alice, "mock");
  // The second round shows that reading a partition does not use it up.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) {
      auto read = alice.Call("read_partition", {{"session_id", reader_session}, {"payload", sealed[i]}});
      ASSERT_TRUE(read.has_value()) << read.error().ToString();
      auto rows = alice.ReadResult(reader_session, InnerText(*read, "result_id"), 0);
      ASSERT_FALSE(rows.error) << rows.error->ToString();
      EXPECT_EQ(Rows(rows), 1);
      // Partition i holds a single row with the value i, so the sum also shows that the two were
      // not mixed up.
      EXPECT_EQ(SumInt64(rows, 0), i);
    }
  }

  // Every cause must look the same to the client: same type, kind and message.
  auto refused = [](const tazu_rpc::Result<arrow::RecordBatchPtr>& read) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error_type, "AdbcError");
    EXPECT_EQ(read.error().error_kind.value_or(""), "adbc.not_found");
    EXPECT_NE(read.error().message.find(
                  "Partition descriptor is invalid, expired, or unavailable to this principal"),
              std::string::npos);
  };
  // Another principal, another target, a flipped bit.
  Client bob(gateway_.server, Bob());
  // Bob opens his own session on the same target, so the refusal is not about a foreign session
  // but about the principal in the seal.
  refused(bob.Call("read_partition", {{"session_id", Open(bob, "mock")}, {"payload", sealed[0]}}));
  // The right principal and the same driver configuration, but another target name.
  refused(alice.Call("read_partition", {{"session_id", Open(alice, "mock2")}, {"payload", sealed[0]}}));
  auto flipped = sealed[0];
  // The last byte belongs to the payload behind the 36-byte header, so the tag no longer matches.
  flipped.back() ^= 1;
  refused(alice.Call("read_partition", {{"session_id", reader_session}, {"payload", flipped}}));
}

// Calls the handler directly, since this is where a response limit can be passed in.
TEST_F(GatewayStreams, PartitionAnswerStaysWithinTheResponseBudget) {
  Client alice(gateway_.server, Alice());
  const std::string session = Open(alice, "mock");
  const std::string stmt = Statement(alice, session);
  Sql(alice, session, stmt, "SELECT partitioned");
  auto params = ParamBatch({{"session_id", session}, {"statement_id", stmt}});
  // The same request without the small limit must succeed first, so that the failure below can be
  // put down to the limit.
  auto full = testing::CallHandler(*gateway_.server, "execute_partitions", params, Alice());
  ASSERT_TRUE(full.has_value()) << full.error().ToString();
  auto tiny =
      testing::CallHandler(*gateway_.server, "execute_partitions", params, Alice(), uint64_t{10});
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().error_type, "ValueError");
  EXPECT_EQ(tiny.error().message, "partition response exceeds limit");
}

}  // namespace
}  // namespace corvane_server::service
