// Databases, connections and statements over the scriptable mock driver:
// negotiation, missing functions, error copying, options, streams, cancel
// handles and release order.
#include <dlfcn.h>

#include <latch>
#include <thread>

#include "arrow/api.h"
#include "test_util.h"

namespace adbc {
namespace {

using testing::CountRows;
using testing::MockDriverPath;
using testing::ReadInt64Column;

// Scripts a mock driver through "mock." options and checks what the wrappers make of its answers,
// failures and delays. The entry point chosen at load decides what kind of driver answers: a full
// one, a 1.0 one, or one with empty slots. LoadMock, Open and Query build the chain from driver to
// statement, and Calls reads counters out of the same shared library to show what really reached
// the driver. Those counters carry over from test to test, so the release checks compare with a
// count taken beforehand.
std::shared_ptr<Driver> LoadMock(const std::string& entrypoint = "AdbcDriverMockInit") {
  auto driver = Driver::Load({.driver = MockDriverPath().string(), .entrypoint = entrypoint});
  EXPECT_TRUE(driver.has_value()) << driver.error().ToString();
  return driver.value_or(nullptr);
}

// Counters of the mock library instance the tests load.
int64_t Calls(const char* function) {
  // The same library instance the manager opens (same path, never unloaded).
  void* handle = dlopen(MockDriverPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  EXPECT_NE(handle, nullptr);
  // The cast has to match the C signature of the exported function, since dlsym returns an untyped
  // address.
  auto count = reinterpret_cast<int64_t (*)(const char*)>(dlsym(handle, "MockDriverCallCount"));
  int64_t result = count(function);
  // Gives back only this handle. RTLD_NODELETE keeps the library and its counters in memory, so
  // the difference between two calls of this function is meaningful.
  dlclose(handle);
  return result;
}

// The connection is declared last and so destroyed first, also when a test takes both apart with a
// structured binding.
struct Opened {
  Database database;
  Connection connection;
};

// Fatal assertions need a function that returns void, so failures here are recorded with EXPECT.
// The options are applied as part of opening, which lets a test script the open itself.
Opened Open(std::shared_ptr<Driver> driver, std::vector<Option> db_options = {},
            std::vector<Option> conn_options = {}) {
  auto database = Database::Open(std::move(driver), db_options);
  EXPECT_TRUE(database.has_value()) << database.error().ToString();
  auto connection = Connection::Open(*database, conn_options);
  EXPECT_TRUE(connection.has_value()) << connection.error().ToString();
  return {std::move(*database), std::move(*connection)};
}

// Returns a statement that is ready to execute. The query text is the same each time, because the
// options decide what the mock answers. They are set before the query text, so they already apply
// to that call.
Statement Query(Connection& connection, std::vector<Option> options = {}) {
  auto statement = connection.NewStatement();
  EXPECT_TRUE(statement.has_value()) << statement.error().ToString();
  for (const auto& [key, value] : options) EXPECT_TRUE(statement->SetOption(key, value));
  EXPECT_TRUE(statement->SetSqlQuery("SELECT mock"));
  return std::move(*statement);
}

TEST(NegotiationTest, OneZeroDriverGetsStubsForEveryNewFunction) {
  // The exact count of two below holds only while no earlier test in the process has loaded this
  // entry point.
  auto driver = LoadMock("MockDriverInit10");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->version(), ADBC_VERSION_1_0_0);
  // The driver refused 1.1.0 before accepting 1.0.0.
  EXPECT_EQ(Calls("MockDriverInit10"), 2);
  auto [database, connection] = Open(driver);
  // 1.0 functions reach the driver...
  auto statement = Query(connection, {{"mock.rows", std::string("4")}});
  // The row count went in as the text "4", because a 1.0 driver has only the string setter.
  auto output = statement.ExecuteQuery();
  ASSERT_TRUE(output.has_value()) << output.error().ToString();
  EXPECT_EQ(CountRows(output->reader), 4);
  // ...1.1 functions answer NOT_IMPLEMENTED from the manager, with a message.
  auto typed = connection.SetOption("k", OptionValue(std::vector<uint8_t>{1, 2}));
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(typed.error().message(), "AdbcConnectionSetOptionBytes is not implemented by the driver");
  // The list holds copies of the errors, so they stay valid after the temporary results are gone.
  // The four calls cover typed getters and new catalog and statement functions.
  for (auto result : {connection.GetOptionInt("x").error(), connection.GetStatisticNames().error(),
                      statement.ExecuteSchema().error(), statement.GetOptionDouble("x").error()})
    EXPECT_EQ(result.status(), ADBC_STATUS_NOT_IMPLEMENTED) << result.ToString();
  // The statement is still alive, so the cancel goes through to the function table and the stub's
  // error is reported. A handle whose statement is gone succeeds instead.
  auto cancel = statement.cancel_handle().Cancel();
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().message(), "AdbcStatementCancel is not implemented by the driver");
  // A string option still works through the 1.0 setter.
  EXPECT_TRUE(statement.SetOption("mock.rows", std::string("1")));
}

TEST(NegotiationTest, NullSlotsAndMissingReleaseAreHandled) {
  // Two drivers are loaded and dropped below, but only one has a release function, so the count
  // goes up by one. Each block ends before the count is read again, which drops its last
  // references to the driver.
  int64_t released_before = Calls("DriverRelease");
  {
    auto driver = LoadMock("MockDriverInitSparse");
    ASSERT_NE(driver, nullptr);
    auto [database, connection] = Open(driver);
    EXPECT_EQ(connection.Commit().error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(connection.GetTableTypes().error().message(),
              "AdbcConnectionGetTableTypes is not implemented by the driver");
    EXPECT_EQ(connection.cancel_handle().Cancel().error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
    auto statement = Query(connection);
    EXPECT_EQ(statement.Prepare().error().status(), ADBC_STATUS_NOT_IMPLEMENTED);
    // Rollback still works while Commit does not: stubs fill just the empty slots and leave the
    // driver's own functions in place.
    EXPECT_TRUE(connection.Rollback());
  }
  {
    auto driver = LoadMock("MockDriverInitNoRelease");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->table()->release, nullptr);
    auto [database, connection] = Open(driver);
    // The statement is a temporary and is gone at the end of this line, before its connection.
    EXPECT_TRUE(Query(connection).ExecuteQuery().has_value());
  }
  // The sparse driver was released, the one without release was not.
  EXPECT_EQ(Calls("DriverRelease"), released_before + 1);
}

TEST(ErrorCopyTest, MessageVendorCodeSqlStateAndDetailsSurviveRelease) {
  auto [database, connection] = Open(LoadMock());
  auto statement = Query(connection, {
                                         {"mock.error.function", std::string("StatementExecuteQuery")},
                                         {"mock.error.status", int64_t{ADBC_STATUS_INTEGRITY}},
                                         {"mock.error.message", std::string("constraint failed")},
                                         {"mock.error.sqlstate", std::string("23505")},
                                         {"mock.error.detail.hint", std::string("check the key")},
                                         {"mock.error.detail.raw", std::vector<uint8_t>{0, 255, 7}},
                                     });
  // The option named the one function that fails, so opening, setting options and setting the
  // query have all succeeded up to here.
  auto result = statement.ExecuteQuery();
  ASSERT_FALSE(result.has_value());
  const Error& error = result.error();
  EXPECT_EQ(error.status(), ADBC_STATUS_INTEGRITY);
  EXPECT_EQ(error.message(), "constraint failed");
  // The SQL state is five characters without a terminator, so the length is given.
  EXPECT_EQ(std::string(error.sqlstate().data(), 5), "23505");
  // Details replace the vendor code in ADBC 1.1 errors.
  EXPECT_EQ(error.vendor_code(), 0);
  // Details are compared as bytes: the text hint has no trailing zero, and the raw value keeps its
  // leading 0 and its 255.
  std::vector<ErrorDetail> expected{
      {"hint", {'c', 'h', 'e', 'c', 'k', ' ', 't', 'h', 'e', ' ', 'k', 'e', 'y'}}, {"raw", {0, 255, 7}}};
  EXPECT_EQ(error.details(), expected);

  // Without details, the vendor code is kept.
  ASSERT_TRUE(statement.SetOption("mock.error.detail.hint", std::string("")));
  auto plain = connection.NewStatement();
  ASSERT_TRUE(plain.has_value());
  // The failure is scripted on the connection, after the plain statement was made, and still
  // applies to it. The details were set on the other statement, so this error has none and its
  // vendor code comes through.
  ASSERT_TRUE(connection.SetOption("mock.error.function", std::string("StatementPrepare")));
  ASSERT_TRUE(connection.SetOption("mock.error.vendor_code", int64_t{-42}));
  auto prepared = plain->Prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().vendor_code(), -42);
  // No status and no message were scripted for this failure, so these are the mock's defaults.
  EXPECT_EQ(prepared.error().status(), ADBC_STATUS_INTERNAL);
  EXPECT_EQ(prepared.error().message(), "mock failure in StatementPrepare");
  EXPECT_TRUE(prepared.error().details().empty());
  EXPECT_EQ(prepared.error().sqlstate(), (Error::SqlState{0, 0, 0, 0, 0}));
}

TEST(ErrorCopyTest, OneZeroDriverErrorsKeepVendorCode) {
  auto driver = LoadMock("MockDriverInit10");
  // The options reach the driver before it initializes the database, which is how a failure in
  // DatabaseInit can be scripted. All values are text here, as a 1.0 driver takes no other kind,
  // and "1205" comes back as the number 1205.
  auto database =
      Database::Open(driver, std::vector<Option>{{"mock.error.function", std::string("DatabaseInit")},
                                                 {"mock.error.vendor_code", std::string("1205")},
                                                 {"mock.error.sqlstate", std::string("40001")},
                                                 {"mock.error.detail.ignored", std::string("x")}});
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().vendor_code(), 1205);
  EXPECT_EQ(std::string(database.error().sqlstate().data(), 5), "40001");
  // A detail was scripted too, but a 1.0 error has no way to carry it.
  EXPECT_TRUE(database.error().details().empty());
  // The failed database was released.
}

TEST(OptionsTest, TypedOptionsRoundTripOnEveryObject) {
  auto [database, connection] = Open(LoadMock());
  auto statement = Query(connection);
  std::string long_text(1000, 'x');  // longer than the first get buffer
  // The zero in front shows that the length travels with the bytes. Code that stopped at the first
  // zero would return nothing.
  std::vector<uint8_t> bytes(700, 0xAB);
  bytes[0] = 0;
  // A generic lambda, so the database, the connection and the statement go through the same
  // checks.
  auto check = [&](auto& object) {
    ASSERT_TRUE(object.SetOption("s", long_text));
    ASSERT_TRUE(object.SetOption("b", bytes));
    ASSERT_TRUE(object.SetOption("i", int64_t{-7}));
    ASSERT_TRUE(object.SetOption("d", 2.5));
    EXPECT_EQ(object.GetOption("s").value_or(""), long_text);
    EXPECT_EQ(object.GetOptionBytes("b").value_or(std::vector<uint8_t>{}), bytes);
    EXPECT_EQ(object.GetOptionInt("i").value_or(0), -7);
    EXPECT_EQ(object.GetOptionDouble("d").value_or(0), 2.5);
    EXPECT_EQ(object.GetOption("absent").error().status(), ADBC_STATUS_NOT_FOUND);
    // The key crosses the driver boundary as a C string, where "a\0b" would be read as "a". It is
    // refused with an error rather than shortened.
    auto nul = object.SetOption(std::string("a\0b", 3), std::string("v"));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().status(), ADBC_STATUS_INVALID_ARGUMENT);
  };
  check(database);
  check(connection);
  check(statement);
  // A sample of two counters, showing that typed values went to the driver's typed setters.
  EXPECT_EQ(Calls("DatabaseSetOptionBytes") > 0 && Calls("StatementSetOptionDouble") > 0, true);
}

// A native stack trace at the end of a driver's message stays out of the
// error: library paths and load addresses are for the log, not a caller.
TEST(ErrorCopyTest, NativeStackTracesAreKeptOutOfTheMessage) {
  const std::string duckdb_trace =
      "Stack Trace:\n\n/srv/node_modules/libduckdb.so(_ZN6duckdb9ExceptionC2E+0x8c) [0x7f3c1a2b4c8c]\n"
      "/srv/node_modules/libduckdb.so(+0x1d3f2a1) [0x7f3c1c0f22a1]\n";
  // One message and what should be left of it. An empty text means that nothing may be cut.
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // what the caller keeps
  };
  const Case cases[] = {
      {"DuckDB's internal error",
       "INTERNAL Error: Attempted to access index 3 within vector of size 3\n\nThis error signals an "
       "assertion failure within DuckDB.\n\n" +
           duckdb_trace,
       "INTERNAL Error: Attempted to access index 3 within vector of size 3\n\nThis error signals an "
       "assertion failure within DuckDB."},
      {"frames without a heading", "failed\n/usr/lib/libx.so.1(f+0x1f) [0x7f00aa]\n", "failed"},
      {"a debugger's frames", "failed:\n  #0 0x00007f12 in f () from /lib/x.so\n", "failed:"},
      {"a backtrace heading", "boom\nBacktrace:\n  (none)\n", "boom"},
      {"no trace", "Binder Error: column \"x\" not found\nLINE 1: SELECT x", ""},
      {"addresses that are no frame", "value 0x1f at +0x2 (offset) [0x3] of the file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TracedText split = SplitNativeTrace(c.message);
    // Where no trace is expected, the whole message has to come back unchanged. The line break
    // before a trace goes with the trace: "failed\n/usr/lib/..." leaves "failed".
    const std::string& kept = c.text.empty() ? c.message : c.text;
    EXPECT_EQ(split.text, kept);
    // A trace is reported exactly when something was cut.
    EXPECT_EQ(split.trace.empty(), c.text.empty());
    EXPECT_EQ(WithoutNativeTrace(c.message, "INTERNAL"), kept);
  }
  // The second argument is the fallback. This message is nothing but a trace, so cutting it leaves
  // no text and the fallback is returned.
  EXPECT_EQ(WithoutNativeTrace(duckdb_trace, "INTERNAL"), "INTERNAL");

  // Through the manager: the error a caller gets.
  auto [database, connection] = Open(LoadMock());
  auto statement = Query(connection, {{"mock.error.function", std::string("StatementExecuteQuery")},
                                      {"mock.error.message", "constraint failed\n\n" + duckdb_trace}});
  // The scripted message has two line breaks before the trace, and they are gone from the error as
  // well.
  auto failed = statement.ExecuteQuery();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "constraint failed");
}

TEST(ReaderTest, BatchesEndAndFailureAtBatchN) {
  auto [database, connection] = Open(LoadMock());
  // Five rows in batches of two arrive as 2, 2 and 1.
  auto statement = Query(connection, {{"mock.rows", int64_t{5}},
                                      {"mock.batch_rows", int64_t{2}},
                                      {"mock.rows_affected", int64_t{5}}});
  auto output = statement.ExecuteQuery();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->rows_affected, 5);
  // "+s" is the format code for a struct: in the C interface a record batch is a struct whose
  // children are the columns.
  EXPECT_EQ(std::string(output->reader.c_schema().format), "+s");
  EXPECT_EQ(ReadInt64Column(output->reader, 0), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  OwnedArray after_end;
  // Asking again after the end gives the end again. The true fallback makes an error fail this
  // check too.
  EXPECT_EQ(output->reader.NextCArray(&after_end).value_or(true), false);

  // Batches count from zero, so the first one arrives and the second fails.
  ASSERT_TRUE(statement.SetOption("mock.stream_fail_at", int64_t{1}));
  auto failing = statement.ExecuteQuery();
  // Executing succeeds although the stream is going to fail. Such an error appears only while
  // reading, and as an Arrow error instead of an ADBC one.
  ASSERT_TRUE(failing.has_value());
  OwnedArray array;
  EXPECT_EQ(failing->reader.NextCArray(&array).value_or(false), true);
  auto broken = failing->reader.NextCArray(&array);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), arrow::ErrorKind::kCDataInterface);
  EXPECT_EQ(broken.error().message(), "mock stream failed at batch 1");
  // The same array held the first batch before the failing call. It has to be empty now, so that
  // old data isn't taken for a new batch.
  EXPECT_FALSE(array.valid());

  // The failure at batch 1 is still scripted, but a result without rows ends before it gets that
  // far.
  ASSERT_TRUE(statement.SetOption("mock.rows", int64_t{0}));
  auto empty = statement.ExecuteQuery();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(CountRows(empty->reader), 0);

  // The update reports the scripted rows_affected of 5, not the row count, which is now 0.
  EXPECT_EQ(statement.ExecuteUpdate().value_or(0), 5);
}

TEST(ReaderTest, YieldsRecordBatchesOfTheImportedSchema) {
  arrow::RecordBatchPtr first;
  {
    auto [database, connection] = Open(LoadMock());
    // Three rows in batches of two make batches 0 and 1. The failure at 2 falls where the end
    // would be, so it must be reported and not mistaken for the end.
    auto statement = Query(connection, {{"mock.rows", int64_t{3}},
                                        {"mock.batch_rows", int64_t{2}},
                                        {"mock.stream_fail_at", int64_t{2}}});
    auto output = statement.ExecuteQuery();
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(output->reader.schema()->Equals(*arrow::schema(
        {arrow::field("value", arrow::int64()), arrow::field("label", arrow::utf8())})));
    auto batch = output->reader.Next();
    ASSERT_TRUE(batch.has_value() && *batch != nullptr);
    first = *batch;
    EXPECT_EQ(first->column(1)->ToString(), "[\"row-0\", \"row-1\"]");
    auto second = output->reader.Next();
    ASSERT_TRUE(second.has_value() && *second != nullptr);
    EXPECT_EQ((*second)->num_rows(), 1);
    auto failed = output->reader.Next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().ToString(), "C Data interface error: mock stream failed at batch 2");
  }
  // A batch outlives its reader, statement and connection (zero copy: it
  // holds the driver's array).
  EXPECT_EQ(first->column(0)->ToString(), "[0, 1]");
}

TEST(ReaderTest, ReaderKeepsStatementAliveAndReleasesStreamFirst) {
  int64_t statements_before = Calls("StatementRelease");
  int64_t streams_before = Calls("StreamRelease");
  // Held in an optional so that the test can choose the moment it is destroyed.
  std::optional<BatchReader> reader;
  {
    auto [database, connection] = Open(LoadMock());
    auto statement = Query(connection, {{"mock.rows", int64_t{3}}});
    auto output = statement.ExecuteQuery();
    ASSERT_TRUE(output.has_value());
    // Moves the reader out of the block. All other wrappers die at the closing brace, leaving the
    // reader as the sole owner of the chain.
    reader.emplace(std::move(output->reader));
  }
  // Statement, connection and database outlive their wrappers while the
  // reader lives.
  EXPECT_EQ(Calls("StatementRelease"), statements_before);
  EXPECT_EQ(ReadInt64Column(*reader, 0), (std::vector<int64_t>{0, 1, 2}));
  // Drops the last hold on the statement, so both counts rise by one here and not sooner.
  reader.reset();
  EXPECT_EQ(Calls("StreamRelease"), streams_before + 1);
  EXPECT_EQ(Calls("StatementRelease"), statements_before + 1);
}

TEST(ReleaseOrderTest, ChildrenFirstAndMovesTransferOwnership) {
  int64_t db_before = Calls("DatabaseRelease");
  int64_t conn_before = Calls("ConnectionRelease");
  int64_t stmt_before = Calls("StatementRelease");
  std::optional<Statement> statement;
  {
    auto [database, connection] = Open(LoadMock());
    auto made = connection.NewStatement();
    ASSERT_TRUE(made.has_value());
    // The statement leaves the block and becomes the last owner of its connection and database.
    statement.emplace(std::move(*made));
    // The moved-from statement no longer owns anything.
    EXPECT_EQ(made->Prepare().error().status(), ADBC_STATUS_INVALID_STATE);
    Connection moved = std::move(connection);
    // Calls on a moved-from wrapper answer INVALID_STATE, just as for the statement above.
    EXPECT_EQ(connection.Commit().error().status(), ADBC_STATUS_INVALID_STATE);
  }
  // The statement keeps its connection and database.
  EXPECT_EQ(Calls("ConnectionRelease"), conn_before);
  EXPECT_EQ(Calls("DatabaseRelease"), db_before);
  // One reset frees the whole chain: statement, connection and database each go up by one.
  statement.reset();
  EXPECT_EQ(Calls("StatementRelease"), stmt_before + 1);
  EXPECT_EQ(Calls("ConnectionRelease"), conn_before + 1);
  EXPECT_EQ(Calls("DatabaseRelease"), db_before + 1);
}

TEST(CancelTest, CancelInterruptsRunningCallFromAnotherThread) {
  auto [database, connection] = Open(LoadMock());
  // One minute is far longer than the test should take, so only the cancel ends the call early.
  auto statement = Query(connection, {{"mock.sleep_ms.StatementExecuteQuery", int64_t{60000}}});
  CancelHandle cancel = statement.cancel_handle();
  std::latch started(1);
  // Read before the thread starts. If the execute began first, the loop below would wait for a
  // change that had already happened.
  int64_t executes = Calls("StatementExecuteQuery");
  std::thread canceller([&] {
    // Keeps the thread from spinning until the main thread is about to execute.
    started.wait();
    // Waits until the execute has begun (it then waits for the cancel).
    while (Calls("StatementExecuteQuery") == executes) std::this_thread::yield();
    EXPECT_TRUE(cancel.Cancel());
  });
  started.count_down();
  auto output = statement.ExecuteQuery();
  // Joined before any fatal assertion. An early return with the thread still joinable would end
  // the whole process.
  canceller.join();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().status(), ADBC_STATUS_CANCELLED);
  // The statement stays usable after a cancel.
  ASSERT_TRUE(statement.SetOption("mock.sleep_ms.StatementExecuteQuery", int64_t{0}));
  EXPECT_TRUE(statement.ExecuteQuery().has_value());
}

TEST(CancelTest, CancelAfterReleaseSucceedsWithoutTouchingTheDriver) {
  auto [database, connection] = Open(LoadMock());
  // Declared outside the block so that it outlives the statement it is taken from.
  CancelHandle statement_cancel;
  CancelHandle connection_cancel = connection.cancel_handle();
  {
    auto statement = Query(connection);
    statement_cancel = statement.cancel_handle();
  }
  // Read after the statement is gone, so an equal count afterwards proves that the cancel never
  // reached the driver.
  int64_t cancels = Calls("StatementCancel");
  EXPECT_TRUE(statement_cancel.Cancel());
  EXPECT_EQ(Calls("StatementCancel"), cancels);
  // This connection is still open and idle, and cancelling it is no error.
  EXPECT_TRUE(connection_cancel.Cancel());
  { Connection gone = std::move(connection); }
  int64_t connection_cancels = Calls("ConnectionCancel");
  EXPECT_TRUE(connection_cancel.Cancel());
  EXPECT_EQ(Calls("ConnectionCancel"), connection_cancels);
  // A default-constructed handle refers to nothing and also succeeds.
  EXPECT_TRUE(CancelHandle().Cancel());
}

TEST(CancelTest, ReleaseRacingCancelIsSafe) {
  // Under the sanitizers this shows a cancel never reaches a freed statement.
  auto [database, connection] = Open(LoadMock());
  // Many rounds, because the two threads interleave differently each time.
  for (int round = 0; round < 50; ++round) {
    auto statement = Query(connection);
    CancelHandle cancel = statement.cancel_handle();
    // Both threads wait for each other, so the release and the cancels start together.
    std::latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      // Some of these cancels can come before the release and some after it. Both must succeed.
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(cancel.Cancel());
    });
    go.arrive_and_wait();
    { Statement released = std::move(statement); }
    // The thread uses this round's latch and handle by reference, so it has to finish before they
    // go out of scope.
    canceller.join();
  }
}

TEST(ConnectionCallsTest, CatalogArgumentsReachTheDriver) {
  auto [database, connection] = Open(LoadMock());
  // The mock writes down the arguments of the last catalog call as text. Reading them back through
  // an option doesn't overwrite them.
  auto last_args = [&] { return connection.GetOption("mock.last_call_args").value_or("?"); };

  auto all_info = connection.GetInfo();
  ASSERT_TRUE(all_info.has_value());
  EXPECT_EQ(last_args(), "codes=all");
  std::vector<uint32_t> codes{ADBC_INFO_VENDOR_NAME, ADBC_INFO_DRIVER_NAME, 999};
  // All three codes reach the driver in the given order, but it answers two rows: the unknown code
  // 999 is left out and causes no error.
  auto some_info = connection.GetInfo(std::span<const uint32_t>(codes));
  ASSERT_TRUE(some_info.has_value());
  EXPECT_EQ(last_args(), "codes=0,100,999");
  EXPECT_EQ(CountRows(*some_info), 2);

  // An argument left out arrives as a null pointer, shown as "(null)", which a driver can tell
  // from an empty string. The type list is passed on in order.
  auto objects = connection.GetObjects(ADBC_OBJECT_DEPTH_TABLES, std::string("c"), std::nullopt,
                                       std::string("t%"), std::vector<std::string>{"table", "view"},
                                       std::nullopt);
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(last_args(), "depth=3;catalog=c;db_schema=(null);table=t%;types=table,view;column=(null)");
  // Without a type list the driver gets null and not an empty list.
  auto no_types = connection.GetObjects(ADBC_OBJECT_DEPTH_ALL, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::string("col"));
  ASSERT_TRUE(no_types.has_value());
  EXPECT_EQ(last_args(), "depth=0;catalog=(null);db_schema=(null);table=(null);types=(null);column=col");

  auto stats = connection.GetStatistics(std::nullopt, std::string("main"), std::string("t"), true);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(last_args(), "catalog=(null);db_schema=main;table=t;approximate=1");
  EXPECT_EQ(CountRows(*stats), 1);
  auto names = connection.GetStatisticNames();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(CountRows(*names), 1);
  auto types = connection.GetTableTypes();
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(CountRows(*types), 2);

  auto schema = connection.GetTableSchema(std::nullopt, std::nullopt, "t");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->n_children, 2);
  // The C schema is moved into the conversion and can't be used afterwards, so its children are
  // counted first.
  auto arrow_schema = ToArrowSchema(std::move(*schema));
  ASSERT_TRUE(arrow_schema.has_value());
  EXPECT_EQ((*arrow_schema)->field(1)->name(), "label");
  EXPECT_EQ(connection.GetTableSchema(std::nullopt, std::nullopt, "missing").error().status(),
            ADBC_STATUS_NOT_FOUND);
  EXPECT_TRUE(connection.Commit());
  EXPECT_TRUE(connection.Rollback());
}

TEST(StatementCallsTest, PartitionsRoundTripThroughReadPartition) {
  auto [database, connection] = Open(LoadMock());
  auto statement = Query(connection, {{"mock.partitions", int64_t{3}}});
  int64_t released = Calls("PartitionsRelease");
  auto partitions = statement.ExecutePartitions();
  ASSERT_TRUE(partitions.has_value()) << partitions.error().ToString();
  EXPECT_EQ(Calls("PartitionsRelease"), released + 1);  // copied out, then released
  ASSERT_EQ(partitions->partitions.size(), 3u);
  // Minus one means that the number of rows is not known.
  EXPECT_EQ(partitions->rows_affected, -1);
  EXPECT_EQ(partitions->schema->n_children, 2);
  for (int64_t i = 0; i < 3; ++i) {
    // Partition i holds the single value i, so mixed-up or damaged descriptors would show as a
    // wrong number.
    auto reader = connection.ReadPartition(partitions->partitions[static_cast<size_t>(i)]);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(ReadInt64Column(*reader, 0), std::vector<int64_t>{i});
  }
  // A descriptor that the driver didn't make is refused with an error.
  std::vector<uint8_t> bogus{'x'};
  EXPECT_EQ(connection.ReadPartition(bogus).error().status(), ADBC_STATUS_INVALID_ARGUMENT);
}

TEST(StatementCallsTest, BindAndBindStreamHandOverTheData) {
  auto [database, connection] = Open(LoadMock());
  auto statement = Query(connection, {{"mock.rows", int64_t{4}}, {"mock.batch_rows", int64_t{3}}});
  // A result stream of one statement bound to another.
  auto source = Query(connection, {{"mock.rows", int64_t{4}}, {"mock.batch_rows", int64_t{3}}});
  auto output = source.ExecuteQuery();
  ASSERT_TRUE(output.has_value());
  OwnedArrayStream stream;
  // Takes the C stream out of the reader, so that it can be handed to another statement.
  // BindStream below then takes it over in turn.
  output->reader.MoveStreamTo(stream.get());
  auto target = Query(connection);
  ASSERT_TRUE(target.BindStream(std::move(stream)));
  // The mock counts the rows as they are bound, without an execute: 3 + 1 = 4.
  EXPECT_EQ(target.GetOptionInt("mock.bound_rows").value_or(-1), 4);

  // Bind of one array: the mock reads its length and releases it.
  auto second = Query(connection, {{"mock.rows", int64_t{2}}});
  auto batch = second.ExecuteQuery();
  ASSERT_TRUE(batch.has_value());
  OwnedArray array;
  ASSERT_TRUE(batch->reader.NextCArray(&array).value_or(false));
  // Bind needs a schema next to the array. ExecuteSchema supplies the one that matches, as all
  // mock results here have the same columns.
  auto third = Query(connection, {{"mock.rows", int64_t{2}}});
  auto schema_source = third.ExecuteSchema();
  ASSERT_TRUE(schema_source.has_value());
  ASSERT_TRUE(target.Bind(std::move(array), std::move(*schema_source)));
  // The count adds up over binds: 4 from the stream and 2 from the array.
  EXPECT_EQ(target.GetOptionInt("mock.bound_rows").value_or(-1), 6);

  // A failing bind still consumes what it was given.
  ASSERT_TRUE(target.SetOption("mock.error.function", std::string("StatementBind")));
  auto fourth = Query(connection, {{"mock.rows", int64_t{1}}});
  auto one = fourth.ExecuteQuery();
  OwnedArray single;
  ASSERT_TRUE(one->reader.NextCArray(&single).value_or(false));
  auto failed = target.Bind(std::move(single), OwnedSchema());
  EXPECT_FALSE(failed.has_value());
  // Still 6, because the failed bind added nothing.
  EXPECT_EQ(target.GetOptionInt("mock.bound_rows").value_or(-1), 6);
}

}  // namespace
}  // namespace adbc
