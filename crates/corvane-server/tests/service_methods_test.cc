// The gateway's unary methods end to end: a client calls the built server
// through the connection serve loop over a socketpair, against a real SQLite
// file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/requests.h"
#include "logging/log.h"
#include "tazu_rpc/hooks/otel.h"
#include "service_test_support.h"

namespace corvane_server::service {
namespace {

namespace requests = corvane_protocol::requests;
namespace responses = corvane_protocol::responses;
using testing::Connection;
using testing::Gateway;
using testing::InnerColumn;
using testing::InnerText;
using testing::User;

// The message and kind a failed call answered.
void ExpectAdbc(const tazu_rpc::Result<arrow::RecordBatchPtr>& answer, const std::string& status,
                const std::string& message) {
  // ASSERT leaves this helper only, not the test that called it. It keeps the lines below from
  // reading error() on a call that succeeded, and the calling test then carries on with its next
  // step.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_type, "AdbcError");
  EXPECT_EQ(answer.error().error_kind, "adbc." + status);
  // The error message is searched as JSON text, so the status has to appear as a complete quoted
  // value, for example "status":"not_found".
  EXPECT_NE(answer.error().message.find(R"("status":")" + status + R"(")"), std::string::npos)
      << answer.error().message;
  // No closing quote follows the expected text, so this is a prefix match on the JSON field. An
  // empty expected message only requires that the field exists and holds a string, and a message
  // containing quotes has to be passed in its escaped form, as \".
  EXPECT_NE(answer.error().message.find(R"("message":")" + message), std::string::npos)
      << answer.error().message;
}

// Unlike ExpectAdbc, this compares the whole message, so the caller must give the full text
// including its "invalid typed wire data: " prefix.
void ExpectValueError(const tazu_rpc::Result<arrow::RecordBatchPtr>& answer, const std::string& message) {
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_type, "ValueError");
  EXPECT_EQ(answer.error().message, message);
}

// Creates a statement and gives it its SQL in two calls, without executing it. SQL the driver
// cannot parse can therefore still pass through here and fail only at execute, which the telemetry
// test relies on.
std::string StatementWithSql(Connection& client, const std::string& session_id, const std::string& sql) {
  std::string statement_id = testing::NewStatement(client, session_id);
  auto set = client.Call(
      "set_sql_query", {{"session_id", session_id}, {"statement_id", statement_id}, {"sql", sql}});
  // EXPECT is used because ASSERT needs a void function. The error text is read only when the
  // check fails, so a successful result is not asked for an error.
  EXPECT_TRUE(set.has_value()) << set.error().ToString();
  return statement_id;
}

// The span covers row 0 and owns nothing, so the column must outlive it. Passing a temporary
// column works when the span is used up within the same full expression, as in the call to
// DecodeSchema below.
std::span<const uint8_t> BinaryView(const arrow::ArrayPtr& column) {
  std::string_view view = arrow::BinaryArray(column).GetView(0);
  return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

// Rows of a registered result, read through the session.
int64_t ResultRows(Gateway& gateway, const std::string& session_id, const std::string& result_id,
                   const tazu_rpc::auth::AuthContext& auth) {
  // The session is looked up as the given user, so auth must name the principal that opened it;
  // the manager refuses other principals.
  auto principal = gateway.manager->principal(auth);
  auto session = gateway.manager->get(session_id, *principal);
  EXPECT_TRUE(session.has_value());
  // A row count cannot be -1, so a failed lookup also fails the caller's own comparison, whether
  // that is an exact count or a lower bound.
  if (!session) return -1;
  int64_t rows = 0;
  // Batches are requested by sequence number from 0 upwards, and a null batch marks the end. For a
  // two-row result, the rows of the batches add up to 2 before the null batch returns the total.
  for (int64_t sequence = 0;; ++sequence) {
    auto batch = (*session)->next_result(result_id, sequence);
    EXPECT_TRUE(batch.has_value()) << batch.error().ToString();
    // On a failed read the rows counted so far are returned. The EXPECT above has already recorded
    // the failure, so a partial count cannot make the test pass.
    if (!batch || *batch == nullptr) return rows;
    rows += (*batch)->num_rows();
  }
}

TEST(ServiceServer, MethodTableAndIdentity) {
  Gateway gateway;
  const auto& server = *gateway.server;
  EXPECT_EQ(server.protocol_name(), "org.mirelund.Corvane.v1");
  EXPECT_EQ(server.protocol_version(), "0.4.0");
  EXPECT_EQ(server.server_version(), "0.4.3");
  EXPECT_EQ(server.server_id(), "gateway-test");
  EXPECT_NE(server.hook(), nullptr);
  // A server built without storage settings has no external location, in contrast to the one built
  // at the end of this test.
  EXPECT_EQ(server.external_location(), nullptr);
  ASSERT_EQ(server.methods().size(), 31u);
  for (std::string_view name : kMethodNames) {
    const auto* method = server.method(name);
    ASSERT_NE(method, nullptr) << name;
    // These three methods work through a stream, so they need a decoder for their stream state and
    // have no unary return. The remaining names must have a return and no state decoder.
    const bool streaming = name == "bind" || name == "bind_stream" || name == "read_result";
    EXPECT_EQ(method->has_return, !streaming) << name;
    EXPECT_EQ(method->state_decoder != nullptr, streaming) << name;
    if (!streaming) {
      // The unary methods share one response schema. Their real answers sit inside it, which is
      // why the other tests read them through InnerColumn and InnerText.
      EXPECT_TRUE(method->result_schema->Equals(*corvane_protocol::responses::UnaryResponseSchema()));
    }
  }
  const auto* open = server.method("open_connection");
  EXPECT_EQ(open->doc, "Open a server-side ADBC connection to an authorized target");
  EXPECT_EQ(open->param_types,
            (std::vector<std::pair<std::string, std::string>>{{"request", "OpenConnectionRequest"}}));
  // An absent doc is an empty optional, not an empty string. commit takes its session_id as a
  // plain parameter, and param_types stays empty for it, while open_connection and get_statistics
  // list the type of their request.
  EXPECT_FALSE(server.method("commit")->doc.has_value());
  EXPECT_TRUE(server.method("commit")->param_types.empty());
  EXPECT_EQ(server.method("bind")->kind, tazu_rpc::server::MethodKind::kExchange);
  EXPECT_EQ(server.method("bind_stream")->kind, tazu_rpc::server::MethodKind::kExchange);
  EXPECT_EQ(server.method("read_result")->kind, tazu_rpc::server::MethodKind::kProducer);
  EXPECT_EQ(server.method("get_statistics")->param_types[0].second, "GetStatisticsRequest");

  // With external storage the settings reach the server core unchanged.
  tazu_rpc::external::ExternalLocationConfig location;
  location.externalize_threshold_bytes = 4096;
  // The second server is built on the same session manager. Only the storage settings differ, and
  // the method count has to stay at 31.
  auto with_storage = build_server_with_storage(gateway.manager, "http", 1024, location);
  ASSERT_NE(with_storage->external_location(), nullptr);
  EXPECT_EQ(with_storage->external_location()->externalize_threshold_bytes, 4096u);
  EXPECT_EQ(with_storage->methods().size(), 31u);
}

// A parameter batch that satisfies a method's schema, with filler values.
arrow::RecordBatchPtr FillerParams(const arrow::Schema& schema) {
  std::vector<testing::Param> params;
  // Parameters are added in schema order under the schema's own field names. A type other than
  // string or int64 falls through to an empty byte vector, so a new parameter type in a method may
  // need its own branch here.
  for (const auto& field : schema.fields()) {
    if (field->type()->id() == arrow::TypeId::kUtf8)
      params.push_back({field->name(), std::string("x")});
    else if (field->type()->id() == arrow::TypeId::kInt64)
      params.push_back({field->name(), int64_t{0}});
    else
      params.push_back({field->name(), std::vector<uint8_t>{}});
  }
  return testing::ParamBatch(params);
}

TEST(ServiceServer, EveryMethodRefusesCallsWithoutA04Version) {
  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  // The cases are no version at all, another minor version, a patch number with a suffix, and a
  // prefix with no patch number. The last two begin with "0.4.", so a plain prefix comparison
  // would let them through.
  for (const std::optional<std::string>& version :
       std::vector<std::optional<std::string>>{std::nullopt, "0.5.0", "0.4.1-rc1", "0.4."}) {
    for (std::string_view name : kMethodNames) {
      const auto* method = gateway.server->method(name);
      // The last argument is true for the streaming methods, so bind, bind_stream and read_result
      // go through the same refusal as the unary ones.
      auto answer = client.Call(std::string(name), FillerParams(*method->params_schema),
                                testing::CallMetadata(std::string(name), version),
                                method->kind != tazu_rpc::server::MethodKind::kUnary);
      ASSERT_FALSE(answer.has_value()) << name;
      // No session is open at this point and string handles are filled with "x", so getting
      // VersionError instead of not_found shows that the version is checked before the session
      // lookup.
      EXPECT_EQ(answer.error().error_type, "VersionError") << name << " " << version.value_or("none");
      EXPECT_EQ(answer.error().message, "Corvane requires an explicit 0.4.x protocol version");
    }
  }
  // 0.4.17 passes the rule: the call goes on to the session lookup.
  auto answer = client.Call("commit", testing::ParamBatch({{"session_id", std::string("nope")}}),
                            testing::CallMetadata("commit", "0.4.17"));
  ExpectAdbc(answer, "not_found", "session was not found");
}

TEST(ServiceConnection, LifecycleOfASessionAndItsStatements) {
  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  const std::string session_id = testing::OpenSession(client);
  ASSERT_FALSE(session_id.empty());

  // The table has to exist before the insert and the select below can run. Each SQL text gets its
  // own statement, so the ids stay independent of each other.
  const std::string create = StatementWithSql(client, session_id, "CREATE TABLE t (x INTEGER)");
  ASSERT_TRUE(
      client.Call("execute_update", {{"session_id", session_id}, {"statement_id", create}}).has_value());
  const std::string insert = StatementWithSql(client, session_id, "INSERT INTO t VALUES (1), (2)");
  auto updated = client.Call("execute_update", {{"session_id", session_id}, {"statement_id", insert}});
  ASSERT_TRUE(updated.has_value()) << updated.error().ToString();
  // An update reports its count directly: the INSERT has two value rows, so rows_affected is 2. A
  // query leaves this column null and gives a result_id to read from, as checked further down.
  EXPECT_EQ(arrow::Int64Array(InnerColumn(*updated, "rows_affected")).Value(0), 2);

  auto schema =
      client.CallTyped("get_table_schema", requests::GetTableSchemaRequest{session_id, {}, {}, "t"});
  ASSERT_TRUE(schema.has_value()) << schema.error().ToString();
  // The schema comes back as IPC bytes inside a binary column, so it is a second encoded layer
  // that has to be decoded separately from the answer batch.
  auto decoded = corvane_protocol::DecodeSchema(BinaryView(InnerColumn(*schema, "schema_ipc")));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)->field(0)->name(), "x");

  const std::string select = StatementWithSql(client, session_id, "SELECT x FROM t ORDER BY x");
  // The same session and statement pair is used for each later call on this statement, so the
  // executions below compete for one statement's open result.
  const std::vector<testing::Param> stmt = {{"session_id", session_id}, {"statement_id", select}};
  auto first = client.Call("execute", stmt);
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  EXPECT_TRUE(InnerColumn(*first, "rows_affected")->IsNull(0));
  const std::string first_id = InnerText(*first, "result_id");
  EXPECT_EQ(ResultRows(gateway, session_id, first_id, User("alice")), 2);

  // A second execution closes the first result; get_parameter_schema does not.
  auto second = client.Call("execute", stmt);
  ASSERT_TRUE(second.has_value());
  const std::string second_id = InnerText(*second, "result_id");
  ExpectAdbc(client.Call("close_result", {{"session_id", session_id}, {"result_id", first_id}}),
             "not_found", "result was not found");
  // The second result must survive this call, and the successful close_result right after it is
  // the proof. Had the result been dropped, that call would answer not_found, as it did for the
  // first one.
  ASSERT_TRUE(client.Call("get_parameter_schema", stmt).has_value());
  ASSERT_TRUE(
      client.Call("close_result", {{"session_id", session_id}, {"result_id", second_id}}).has_value());
  // execute_schema after execute closes that result too.
  auto third = client.Call("execute", stmt);
  // The third result is not read or closed by the test, so the not_found below can only come from
  // execute_schema having removed it.
  ASSERT_TRUE(third.has_value());
  auto described = client.Call("execute_schema", stmt);
  ASSERT_TRUE(described.has_value()) << described.error().ToString();
  ExpectAdbc(client.Call("close_result",
                         {{"session_id", session_id}, {"result_id", InnerText(*third, "result_id")}}),
             "not_found", "result was not found");

  ASSERT_TRUE(client.Call("prepare", stmt).has_value());
  ASSERT_TRUE(client.Call("close_statement", stmt).has_value());
  // The session is still open here, so the error names the statement. Once the session is closed,
  // the same kind of call reports the session instead.
  ExpectAdbc(client.Call("execute", stmt), "not_found", "statement was not found");
  ASSERT_TRUE(client.Call("close_connection", {{"session_id", session_id}}).has_value());
  // Closing is not idempotent: a second close of the same session is an error, not a silent
  // success.
  ExpectAdbc(client.Call("close_connection", {{"session_id", session_id}}), "not_found",
             "session was not found");
  ExpectAdbc(client.Call("new_statement", {{"session_id", session_id}}), "not_found",
             "session was not found");
}

TEST(ServiceConnection, OpenRefusals) {
  // Default limits with authentication required. The budget test opens a session with the same
  // OpenMain request as a named user, so what is refused here is the anonymous caller, not the
  // request.
  Gateway required({}, /*require_authentication=*/true);
  Connection anonymous(required.server, tazu_rpc::auth::AuthContext::Anonymous());
  auto refused = anonymous.CallTyped("open_connection", testing::OpenMain());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_type, "PermissionError");
  EXPECT_EQ(refused.error().message, "authentication required");

  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  // The kind comes first, followed by one slot for each value type. Strings use the second
  // position and integers the fourth; exactly the slot that matches the kind is meant to be
  // filled.
  const responses::WireOptionValue one{"string", "a", {}, {}, {}};
  // Both entries carry the same key and the same value. Repetition alone is refused, even when the
  // two entries would not conflict.
  auto twice = client.CallTyped(
      "open_connection", requests::OpenConnectionRequest{"main", {{"k", one}, {"k", one}}, {}});
  ExpectValueError(twice, "invalid typed wire data: duplicate initial option key");
  ExpectAdbc(client.CallTyped("open_connection", requests::OpenConnectionRequest{"elsewhere", {}, {}}),
             "not_found", "target is not configured");
}

TEST(ServiceConnection, AnotherPrincipalsSessionIsRefusedAndKept) {
  Gateway gateway;
  Connection alice(gateway.server, User("alice"));
  Connection bob(gateway.server, User("bob"));
  const std::string session_id = testing::OpenSession(alice);
  const std::string message = "session does not belong to the authenticated principal";
  // The session exists but belongs to alice, so the status is unauthorized. An id that was not
  // open would give not_found.
  ExpectAdbc(bob.Call("new_statement", {{"session_id", session_id}}), "unauthorized", message);
  ExpectAdbc(bob.Call("close_connection", {{"session_id", session_id}}), "unauthorized", message);
  ExpectAdbc(bob.CallTyped("get_info", requests::GetInfoRequest{session_id, std::nullopt}),
             "unauthorized", message);
  // Runs after bob's close_connection attempt. If that refused close had released the session
  // anyway, this call would fail with not_found.
  EXPECT_TRUE(alice.Call("get_table_types", {{"session_id", session_id}}).has_value());
}

TEST(ServiceConnection, ConnectionOptionsFollowTheTargetPolicy) {
  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  const std::string session_id = testing::OpenSession(client);
  // Sends a correctly formed string option, so a refusal from this helper comes from the option
  // policy or the driver and not from the wire checks.
  auto set = [&](const std::string& key, const std::string& value) {
    return client.CallTyped(
        "set_connection_option",
        requests::SetConnectionOptionRequest{session_id, key, {"string", value, {}, {}, {}}});
  };
  // Two separate refusals are covered: an option the server sets itself, and one the target policy
  // does not list. The raw strings keep the backslashes because the text is matched inside JSON,
  // where quotes are escaped.
  ExpectAdbc(set("adbc.connection.catalog", "main"), "invalid_arguments",
             R"(client connection option \"adbc.connection.catalog\" is controlled by the proxy server)");
  ExpectAdbc(
      set("adbc.connection.readonly", "true"), "invalid_arguments",
      R"(client connection option \"adbc.connection.readonly\" is not allowed by the target policy)");
  // The kind names the int field but the string field is filled.
  ExpectValueError(
      client.CallTyped("set_connection_option",
                       requests::SetConnectionOptionRequest{
                           session_id, "adbc.connection.autocommit", {"int", "1", {}, {}, {}}}),
      "invalid typed wire data: option kind and populated value fields do not match");

  const std::vector<testing::Param> session = {{"session_id", session_id}};
  // With autocommit on there is no transaction to end.
  ExpectAdbc(client.Call("commit", session), "invalid_state", "");
  // Turning autocommit off is what makes the next two calls valid; the same commit was refused as
  // invalid_state just before.
  ASSERT_TRUE(set("adbc.connection.autocommit", "false").has_value());
  EXPECT_TRUE(client.Call("commit", session).has_value());
  // The rollback follows directly after a successful commit, so ending one transaction must leave
  // the session in a state where another can be ended.
  EXPECT_TRUE(client.Call("rollback", session).has_value());

  // value_type selects the form in which the option is returned. The answer repeats it as the kind
  // and fills the matching field of a struct column, here string_value with "false".
  auto read = client.Call("get_connection_option", {{"session_id", session_id},
                                                    {"key", std::string("adbc.connection.autocommit")},
                                                    {"value_type", std::string("string")}});
  ASSERT_TRUE(read.has_value()) << read.error().ToString();
  arrow::StructArray value(InnerColumn(*read, "value"));
  EXPECT_EQ(arrow::StringArray(value.GetFieldByName("kind")).GetView(0), "string");
  EXPECT_EQ(arrow::StringArray(value.GetFieldByName("string_value")).GetView(0), "false");
  // The key is the one just read successfully, so the type name is what gets refused. This is
  // reported as an AdbcError, unlike the empty key below, which fails as a ValueError during wire
  // validation.
  ExpectAdbc(client.Call("get_connection_option", {{"session_id", session_id},
                                                   {"key", std::string("adbc.connection.autocommit")},
                                                   {"value_type", std::string("float")}}),
             "invalid_arguments", "unknown option value type");
  ExpectValueError(client.Call("get_connection_option", {{"session_id", session_id},
                                                         {"key", std::string("")},
                                                         {"value_type", std::string("string")}}),
                   "invalid typed wire data: handle or option key must not be empty");
}

TEST(ServiceConnection, CatalogQueriesRegisterResults) {
  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  const std::string session_id = testing::OpenSession(client);
  // Runs get_info and counts the rows of the result it registers. A missing list asks for no
  // particular codes, which is different from passing a list; -1 reports a failed call.
  auto info_rows = [&](std::optional<std::vector<int64_t>> codes) -> int64_t {
    auto answer = client.CallTyped("get_info", requests::GetInfoRequest{session_id, std::move(codes)});
    EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
    if (!answer) return -1;
    EXPECT_TRUE(InnerColumn(*answer, "rows_affected")->IsNull(0));
    return ResultRows(gateway, session_id, InnerText(*answer, "result_id"), User("alice"));
  };
  // Three codes are sent but 0 appears twice, so two distinct codes remain and two rows are
  // expected.
  EXPECT_EQ(info_rows(std::vector<int64_t>{0, 0, 100}), 2);
  EXPECT_GT(info_rows(std::nullopt), 2);
  // 4294967296 is 2^32, one above the largest uint32 value of 4294967295. The wire field is an
  // int64, so the number arrives intact and has to be range checked before it is narrowed.
  ExpectValueError(
      client.CallTyped("get_info", requests::GetInfoRequest{session_id, std::vector<int64_t>{4294967296}}),
      "invalid typed wire data: info codes must fit uint32");

  // 4 is the first depth above the accepted range of 0 to 3.
  ExpectValueError(
      client.CallTyped("get_objects", requests::GetObjectsRequest{session_id, 4, {}, {}, {}, {}, {}}),
      "invalid typed wire data: object depth must be one of 0, 1, 2, 3");
  auto objects =
      client.CallTyped("get_objects", requests::GetObjectsRequest{session_id, 1, {}, {}, {}, {}, {}});
  ASSERT_TRUE(objects.has_value()) << objects.error().ToString();
  // In ADBC, depth 1 stops at catalogs and gives one row for each, so the single SQLite database
  // produces one row.
  EXPECT_EQ(ResultRows(gateway, session_id, InnerText(*objects, "result_id"), User("alice")), 1);
  auto names = client.Call("get_statistic_names", {{"session_id", session_id}});
  ASSERT_TRUE(names.has_value()) << names.error().ToString();
  // An empty list of names is acceptable. The bound still catches the -1 that ResultRows returns
  // when the session lookup fails.
  EXPECT_GE(ResultRows(gateway, session_id, InnerText(*names, "result_id"), User("alice")), 0);
  // The driver's own refusal passes through as it is.
  ExpectAdbc(
      client.CallTyped("get_statistics", requests::GetStatisticsRequest{session_id, {}, {}, {}, true}),
      "not_implemented", "statistics are not supported by SQLite");
  auto types = client.Call("get_table_types", {{"session_id", session_id}});
  ASSERT_TRUE(types.has_value()) << types.error().ToString();
  EXPECT_GT(ResultRows(gateway, session_id, InnerText(*types, "result_id"), User("alice")), 0);
}

TEST(ServiceStatement, ParameterAndOptionChecks) {
  Gateway gateway;
  Connection client(gateway.server, User("alice"));
  const std::string session_id = testing::OpenSession(client);
  const std::string statement_id = testing::NewStatement(client, session_id);
  ExpectValueError(
      client.Call("prepare", {{"session_id", session_id}, {"statement_id", std::string("")}}),
      "invalid typed wire data: handle or option key must not be empty");
  // The explicit length of 10 is needed: seven characters of "SELECT ", the NUL, a space and the
  // 1. Built without a length, the string would end at the NUL and the check would not be reached.
  ExpectValueError(client.Call("set_sql_query", {{"session_id", session_id},
                                                 {"statement_id", statement_id},
                                                 {"sql", std::string("SELECT \0 1", 10)}}),
                   "invalid typed wire data: text must not contain NUL");
  // An empty SQL text reaches the driver.
  auto empty = client.Call(
      "set_sql_query",
      {{"session_id", session_id}, {"statement_id", statement_id}, {"sql", std::string("")}});
  // Either outcome of the driver is accepted. A ValueError would mean the wire checks had stopped
  // the empty text, although they do reject empty handles and keys.
  EXPECT_TRUE(empty.has_value() || empty.error().error_type == "AdbcError");

  const std::string batch_rows = "adbc.sqlite.query.batch_rows";
  // The number goes in the integer slot to match its kind. The next call sends the same kind with
  // "10" in the string slot and is refused, so text is not converted to a number.
  auto set = client.CallTyped("set_statement_option",
                              requests::SetStatementOptionRequest{
                                  session_id, statement_id, batch_rows, {"int", {}, {}, 10, {}}});
  ASSERT_TRUE(set.has_value()) << set.error().ToString();
  ExpectValueError(
      client.CallTyped("set_statement_option",
                       requests::SetStatementOptionRequest{
                           session_id, statement_id, batch_rows, {"int", "10", {}, {}, {}}}),
      "invalid typed wire data: option kind and populated value fields do not match");
  auto get = [&](const std::string& type) {
    return client.Call("get_statement_option", {{"session_id", session_id},
                                                {"statement_id", statement_id},
                                                {"key", batch_rows},
                                                {"value_type", type}});
  };
  auto read = get("int");
  ASSERT_TRUE(read.has_value()) << read.error().ToString();
  arrow::StructArray value(InnerColumn(*read, "value"));
  EXPECT_EQ(arrow::StringArray(value.GetFieldByName("kind")).GetView(0), "int");
  // Reading back 10 shows that the accepted value was stored and that the mismatched call after it
  // changed nothing.
  EXPECT_EQ(arrow::Int64Array(value.GetFieldByName("int_value")).Value(0), 10);
  ExpectAdbc(get("float"), "invalid_arguments", "unknown option value type");

  // Only the status is fixed here, since the empty expected message matches whatever text the
  // driver gives.
  ExpectAdbc(client.Call("set_substrait_plan", {{"session_id", session_id},
                                                {"statement_id", statement_id},
                                                {"payload", std::vector<uint8_t>{1, 2}}}),
             "not_implemented", "");
}

TEST(ServiceBudget, AnswersThatDoNotFitLeaveNothingBehind) {
  // One of each object per principal / session: a leftover would be refused
  // by its quota on the next call.
  session::SessionLimits limits;
  limits.max_sessions_per_principal = 1;
  limits.max_statements_per_session = 1;
  limits.max_results_per_session = 1;
  Gateway gateway(limits);
  const auto& server = *gateway.server;
  const std::string too_large = "invalid typed wire data: Arrow batch exceeds configured limit";

  auto open = testing::TypedBatch(testing::OpenMain());
  // The handler is called directly with a budget of 100 bytes, too small for the answer. The
  // session limit is 1, so the next call can succeed only if this one left no session behind.
  ExpectValueError(testing::CallHandler(server, "open_connection", open, User("alice"), 100), too_large);
  // 300 shifted left by 20 is 314572800 bytes, or 300 MiB, which leaves ample room for the answer.
  auto opened = testing::CallHandler(server, "open_connection", open, User("alice"), 300ull << 20);
  ASSERT_TRUE(opened.has_value()) << opened.error().ToString();
  const std::string session_id = InnerText(*opened, "session_id");

  auto session = testing::ParamBatch({{"session_id", session_id}});
  // The same pattern one level down: a statement that stayed after this refusal would use up the
  // quota of one and make the next new_statement fail.
  ExpectValueError(testing::CallHandler(server, "new_statement", session, User("alice"), 100), too_large);
  auto statement = testing::CallHandler(server, "new_statement", session, User("alice"));
  ASSERT_TRUE(statement.has_value()) << statement.error().ToString();
  const std::string statement_id = InnerText(*statement, "statement_id");

  ExpectValueError(testing::CallHandler(server, "get_table_types", session, User("alice"), 100),
                   too_large);
  auto types = testing::CallHandler(server, "get_table_types", session, User("alice"));
  ASSERT_TRUE(types.has_value()) << types.error().ToString();
  auto close =
      testing::ParamBatch({{"session_id", session_id}, {"result_id", InnerText(*types, "result_id")}});
  // The result has to be closed before execute is tried. With one result allowed per session,
  // leaving it open would make the later execute fail on the quota and hide what is being checked.
  ASSERT_TRUE(testing::CallHandler(server, "close_result", close, User("alice")).has_value());

  ASSERT_TRUE(testing::CallHandler(server, "set_sql_query",
                                   testing::ParamBatch({{"session_id", session_id},
                                                        {"statement_id", statement_id},
                                                        {"sql", std::string("SELECT 1 AS one")}}),
                                   User("alice"))
                  .has_value());
  auto stmt = testing::ParamBatch({{"session_id", session_id}, {"statement_id", statement_id}});
  // The refused execute must also give up its result, or the execute that follows would find the
  // only result slot taken.
  ExpectValueError(testing::CallHandler(server, "execute", stmt, User("alice"), 100), too_large);
  EXPECT_TRUE(testing::CallHandler(server, "execute", stmt, User("alice")).has_value());
  // Small answers ignore the budget.
  EXPECT_TRUE(testing::CallHandler(server, "get_parameter_schema", stmt, User("alice"), 100).has_value());
}

TEST(ServiceCancel, CancelStopsASlowQuery) {
  // Both ways of cancelling are run, each against a new gateway, so no session or cancel state
  // carries over from the first round.
  for (const std::string cancel_method : {"cancel_statement", "cancel_connection"}) {
    Gateway gateway;
    Connection client(gateway.server, User("alice"));
    // The first connection is busy waiting for its query to answer, so the cancel needs a
    // connection of its own. It uses the same user because a session refuses other principals.
    Connection canceller(gateway.server, User("alice"));
    const std::string session_id = testing::OpenSession(client);
    // The recursion counts up to 4000000000 and yields a single row at the end, so the query stays
    // busy long enough for a cancel to reach it.
    const std::string statement_id = StatementWithSql(
        client, session_id,
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
        "SELECT count(*) FROM c");
    std::atomic<bool> done{false};
    tazu_rpc::Result<arrow::RecordBatchPtr> slow;
    std::thread running([&] {
      // The answer is stored before done is set, so a true flag means the call has already
      // returned.
      slow = client.Call("execute_update", {{"session_id", session_id}, {"statement_id", statement_id}});
      done = true;
    });
    // A cancel reaches only work already running, and nothing tells the
    // test when the driver has begun: cancel call after call (each one a
    // round trip) until the query has answered. The worker's 30 s limit
    // bounds a failure.
    std::vector<testing::Param> target = {{"session_id", session_id}};
    // cancel_connection takes only the session id, while cancel_statement also has to name its
    // statement.
    if (cancel_method == "cancel_statement") target.push_back({"statement_id", statement_id});
    while (!done) {
      auto cancelled = canceller.Call(cancel_method, target);
      // Cancels that arrive before the query has started, or after it has ended, must succeed as
      // well, since the loop cannot avoid sending them.
      ASSERT_TRUE(cancelled.has_value()) << cancelled.error().ToString();
    }
    // slow is an ordinary variable written by the other thread, so it is read only after the join.
    running.join();
    ExpectAdbc(slow, "cancelled", "");
  }
}

TEST(ServiceTelemetry, RequestDataNeverReachesSpansOrLogs) {
  // The request batches carry SQL, option values and bound data; none of it
  // may be recorded by the server's hook or its logs, failed calls included.
  auto tracer = std::make_shared<tazu_rpc::otel::InMemoryTracer>();
  // The tracer is shared by the whole process. The previous one is kept and put back before the
  // checks, so later tests do not record into this one.
  auto previous = tazu_rpc::otel::SetTracer(tracer);
  logging::ScopedCapture capture;
  // A distinctive marker that would not turn up by chance. It is sent as an option value, a target
  // name and SQL text, and then searched for in what was recorded.
  const std::string secret = "hunter2-not-for-logs";
  {
    // The inner scope destroys the client and gateway before the spans and log events are
    // examined.
    Gateway gateway;
    Connection client(gateway.server, User("alice"));
    const responses::WireOptionValue value{"string", secret, {}, {}, {}};
    // Refused by the option policy, and by the target lookup.
    EXPECT_FALSE(client
                     .CallTyped("open_connection",
                                requests::OpenConnectionRequest{"main", {}, {{"password", value}}})
                     .has_value());
    EXPECT_FALSE(
        client.CallTyped("open_connection", requests::OpenConnectionRequest{secret, {}, {}}).has_value());
    const std::string session_id = testing::OpenSession(client);
    const std::string good = StatementWithSql(client, session_id, "SELECT '" + secret + "' AS x");
    EXPECT_TRUE(client.Call("execute", {{"session_id", session_id}, {"statement_id", good}}).has_value());
    // The misspelled keyword makes the driver reject the SQL at execute. This covers the failure
    // path, where an error text could carry part of the query into a span or a log.
    const std::string bad = StatementWithSql(client, session_id, "SELEKT '" + secret + "'");
    EXPECT_FALSE(client.Call("execute", {{"session_id", session_id}, {"statement_id", bad}}).has_value());
  }
  tazu_rpc::otel::SetTracer(previous);
  const auto spans = tracer->spans();
  // Without this check, a tracer that recorded nothing would let the loop below pass without
  // examining a single attribute.
  EXPECT_FALSE(spans.empty());
  for (const auto& span : spans) {
    for (const auto& attribute : span.attributes) {
      // Attribute values can hold several types; only strings can contain the marker, so the
      // others are skipped.
      if (const auto* text = std::get_if<std::string>(&attribute.value)) {
        EXPECT_EQ(text->find(secret), std::string::npos) << attribute.name;
      }
    }
  }
  // Log events are searched in both their message and their separate field values, since request
  // text could end up in either.
  for (const auto& event : capture.sink().events()) {
    EXPECT_EQ(event.message.find(secret), std::string::npos);
    for (const auto& field : event.fields)
      EXPECT_EQ(field.value.find(secret), std::string::npos) << field.name;
  }
}

}  // namespace
}  // namespace corvane_server::service
