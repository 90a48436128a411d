/*
 * Checks that request and response records survive the trip through an Arrow envelope, and pins
 * the errors of their validation and reading. Small builders make option values and one-row
 * structs; the round-trip helpers pass records to Envelope, which encodes them, and then to
 * OpenEnvelope, which yields a one-row struct array. Requests are read back and compared as
 * records, while responses are compared as arrays, except PartitionClaims, which is read back too.
 * The error tests feed hand-made structs straight to the readers, and the last test covers the
 * conversion of an ADBC error to JSON.
 */
#include <gtest/gtest.h>

// The tables below spell records with designated leading members only.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "arrow/builder.h"
#include "corvane_protocol/requests.h"
#include "corvane_protocol/responses.h"
#include "corvane_protocol/wire_adbc_error.h"
#include "test_support.h"

namespace corvane_protocol {
namespace {

using namespace requests;   // NOLINT
using namespace responses;  // NOLINT
using testing::Unwrap;
using tazu_rpc::TazuArrow;

// Sets only the field that goes with the kind. Validation rejects a value whose kind and populated
// fields disagree, so the other value fields must stay unset.
WireOptionValue IntValue(int64_t v) {
  WireOptionValue w;
  w.kind = "int";
  w.int_value = v;
  return w;
}
WireOptionValue StringOption(std::string s) {
  WireOptionValue w;
  w.kind = "string";
  w.string_value = std::move(s);
  return w;
}
// An empty vector still populates bytes_value, so BytesOption({}) passes validation.
WireOptionValue BytesOption(std::vector<uint8_t> b) {
  WireOptionValue w;
  w.kind = "bytes";
  w.bytes_value = std::move(b);
  return w;
}
WireOptionValue DoubleOption(double d) {
  WireOptionValue w;
  w.kind = "double";
  w.double_value = d;
  return w;
}

// Encodes the request as a typed envelope, opens it again and reads it back.
template <typename R>
R RoundTrip(const R& request) {
  const auto envelope = testing::Envelope(request, "request");
  const auto array = testing::OpenEnvelope(*envelope, "request", TazuArrow<R>::arrow_data_type());
  R back = Unwrap(TazuArrow<R>::read(*array, 0));
  EXPECT_TRUE(back.Validate());
  return back;
}

TEST(RequestRecords, RoundTripThroughEnvelopes) {
  // The options use four kinds, so each value column is filled in one row and null in others.
  // Bytes 0 and 255 show that blobs are carried as raw bytes, not as text.
  const OpenConnectionRequest open{
      "warehouse",
      {{"uri", StringOption("file:db")}, {"blob", BytesOption({0, 1, 255})}},
      {{"adbc.connection.autocommit", StringOption("false")},
       {"timeout", IntValue(30)},
       {"ratio", DoubleOption(0.25)}}};
  EXPECT_EQ(RoundTrip(open), open);
  const OpenConnectionRequest empty_lists{"t", {}, {}};
  EXPECT_EQ(RoundTrip(empty_lists), empty_lists);

  // An empty blob must come back as a present value of zero length; if it turned into null,
  // validation of the decoded record would fail.
  const SetConnectionOptionRequest set_conn{"s", "k", BytesOption({})};
  EXPECT_EQ(RoundTrip(set_conn), set_conn);
  const SetStatementOptionRequest set_stmt{"s", "st", "k", DoubleOption(-1.5)};
  EXPECT_EQ(RoundTrip(set_stmt), set_stmt);

  // An absent code list and the empty one below are different requests, so nullopt must not come
  // back as an empty list, nor the reverse.
  EXPECT_EQ(RoundTrip(GetInfoRequest{"s", std::nullopt}), (GetInfoRequest{"s", std::nullopt}));
  // 4294967295 is 2^32 - 1, the largest accepted code; it does not fit a signed 32-bit integer, so
  // the codes travel as int64.
  const GetInfoRequest codes{"s", std::vector<int64_t>{0, 1, 4294967295}};
  EXPECT_EQ(RoundTrip(codes), codes);
  const GetInfoRequest no_codes{"s", std::vector<int64_t>{}};
  EXPECT_EQ(RoundTrip(no_codes), no_codes);

  const GetObjectsRequest all{"s",  3, "cat", "sch", "tab", std::vector<std::string>{"TABLE", ""},
                              "col"};
  EXPECT_EQ(RoundTrip(all), all);
  const GetObjectsRequest none{"s",          0,           std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt};
  EXPECT_EQ(RoundTrip(none), none);

  const GetTableSchemaRequest schema{"s", std::nullopt, "main", ""};
  EXPECT_EQ(RoundTrip(schema), schema);
  const GetStatisticsRequest stats{"s", "c", std::nullopt, "t", true};
  EXPECT_EQ(RoundTrip(stats), stats);
}

// Encodes the response as a typed envelope and checks that the opened struct
// is exactly what the record built.
template <typename R>
void ExpectResponseRoundTrip(const R& response) {
  // Builds the expected array straight from a copy of the record, without the IPC step, so a
  // difference from the opened array points to the envelope path.
  const auto built = Unwrap(TazuArrow<R>::build_singleton(R(response)));
  const auto envelope = testing::Envelope(response, "result");
  const auto opened = testing::OpenEnvelope(*envelope, "result", TazuArrow<R>::arrow_data_type());
  EXPECT_TRUE(opened->Equals(built)) << opened->ToString() << " vs " << built->ToString();
}

TEST(ResponseRecords, RoundTripThroughEnvelopes) {
  ExpectResponseRoundTrip(OkResponse{true});
  ExpectResponseRoundTrip(SessionResponse{"sess"});
  ExpectResponseRoundTrip(StatementResponse{"sess", "stmt"});
  // A null row count and -1 are both legal and must stay distinct on the wire.
  ExpectResponseRoundTrip(ExecuteResponse{"r", std::nullopt, {1, 2, 3}});
  ExpectResponseRoundTrip(ExecuteResponse{"r", -1, {}});
  ExpectResponseRoundTrip(SchemaResponse{{9, 9}});
  ExpectResponseRoundTrip(UpdateResponse{std::nullopt});
  ExpectResponseRoundTrip(UpdateResponse{12});
  ExpectResponseRoundTrip(ValueResponse{StringOption("v")});
  ExpectResponseRoundTrip(ValueResponse{BytesOption({7})});
  ExpectResponseRoundTrip(PartitionsResponse{-1, {1}, {}});
  // The middle partition is empty, so the list must keep a zero-length item between {1, 2} and
  // {3}.
  ExpectResponseRoundTrip(PartitionsResponse{5, {1}, {{1, 2}, {}, {3}}});

  // These claims are read back into a record instead. The expiry 1700000000123 exceeds 32 bits,
  // and the zero bytes at the start of the descriptor must not end it early.
  const PartitionClaims claims{1, 1700000000123, std::string(64, 'a'), {0, 0, 7}};
  const auto envelope = testing::Envelope(claims, "result");
  const auto opened =
      testing::OpenEnvelope(*envelope, "result", TazuArrow<PartitionClaims>::arrow_data_type());
  EXPECT_EQ(Unwrap(TazuArrow<PartitionClaims>::read(*opened, 0)), claims);
}

TEST(ResponseRecords, OptionalCountsAndEmptyPartitionLists) {
  // The absent count becomes a null cell in child 1, not -1 or 0.
  const auto execute = Unwrap(TazuArrow<ExecuteResponse>::build_singleton({"r", std::nullopt, {}}));
  const arrow::StructArray s(*execute);
  EXPECT_EQ(s.field(1)->null_count(), 1);
  const auto partitions = Unwrap(TazuArrow<PartitionsResponse>::build_singleton({-1, {}, {}}));
  // Child 2 holds one list cell for the one row. With no partitions that cell is a present list of
  // length 0, not a null, as the non-nullable field requires.
  const arrow::ListArray list(*arrow::StructArray(*partitions).field(2));
  ASSERT_EQ(list.length(), 1);
  EXPECT_FALSE(list.IsNull(0));
  EXPECT_EQ(list.value_length(0), 0);
  EXPECT_TRUE(partitions->type()->Equals(*TazuArrow<PartitionsResponse>::arrow_data_type(), true));
  // The text pins field names, order, types and nullability. The list itself is not nullable,
  // although its items are declared so.
  EXPECT_EQ(TazuArrow<PartitionsResponse>::arrow_data_type()->ToString(),
            "Struct([Field { name: \"rows_affected\", data_type: Int64, nullable: false }, "
            "Field { name: \"schema_ipc\", data_type: Binary, nullable: false }, "
            "Field { name: \"partitions\", data_type: List(Field { name: \"item\", data_type: "
            "Binary, nullable: true }), nullable: false }])");
}

TEST(ResponseRecords, Validation) {
  const std::string rows =
      "invalid typed wire data: affected row count must be -1, null, or "
      "nonnegative";
  const std::string mismatch =
      "invalid typed wire data: option kind and populated value fields do not match";
  // The kind says int but only string_value is set, so the two disagree although "7" looks like a
  // number.
  WireOptionValue int_with_string;
  int_with_string.kind = "int";
  int_with_string.string_value = "7";
  struct Case {
    const char* name;
    Result<void> result;
    std::string error;  // empty: passes
  };
  // The accepted row counts are null, -1 and anything from 0 up: -1 passes, -2 and INT64_MIN fail,
  // INT64_MAX passes. An empty session id passes as well, since SessionResponse, unlike the
  // requests tested below, does not reject it.
  const Case cases[] = {
      {"execute null", ExecuteResponse{"r", std::nullopt, {}}.Validate(), ""},
      {"execute -1", ExecuteResponse{"r", -1, {}}.Validate(), ""},
      {"execute 0", ExecuteResponse{"r", 0, {}}.Validate(), ""},
      {"execute -2", ExecuteResponse{"r", -2, {}}.Validate(), rows},
      {"update min", UpdateResponse{INT64_MIN}.Validate(), rows},
      {"update big", UpdateResponse{INT64_MAX}.Validate(), ""},
      {"partitions -1", PartitionsResponse{-1, {}, {}}.Validate(), ""},
      {"partitions -2", PartitionsResponse{-2, {}, {}}.Validate(), rows},
      {"value mismatch", ValueResponse{int_with_string}.Validate(), mismatch},
      {"value ok", ValueResponse{IntValue(1)}.Validate(), ""},
      {"ok", OkResponse{false}.Validate(), ""},
      {"session", SessionResponse{""}.Validate(), ""},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.result) << c.name;
    } else {
      // Asserts instead of expecting, because error() on the next line may be called only on a
      // failed result.
      ASSERT_FALSE(c.result) << c.name;
      EXPECT_EQ(c.result.error().ToString(), c.error) << c.name;
    }
  }
}

TEST(RequestRecords, Validation) {
  const std::string invalid = "invalid typed wire data: ";
  const std::string empty = invalid + "handle or option key must not be empty";
  const std::string nul = invalid + "text must not contain NUL";
  const std::string with_nul("a\0b", 3);
  // Starts as a valid int value and then changes the kind, leaving int_value set while
  // string_value is unset.
  WireOptionValue bad_value = IntValue(1);
  bad_value.kind = "string";
  const auto opt = [](std::string key, WireOptionValue v) { return NamedOption{key, v}; };
  struct Case {
    const char* name;
    Result<void> result;
    std::string error;
  };
  // Several rows break two rules at once to pin which check comes first. An empty session wins
  // over code -1, and over a NUL catalog with depth 9; a NUL catalog wins over depth 7; an empty
  // statement handle wins over the mismatched value. Duplicate keys count per list, so "k" may
  // stand once in each list, whereas the autocommit key twice in one list fails. Codes run from 0
  // to 4294967295 inclusive, so -1 and 4294967296 fail.
  const Case cases[] = {
      {"codes -1", GetInfoRequest{"s", std::vector<int64_t>{-1}}.Validate(),
       invalid + "info codes must fit uint32"},
      {"codes 2^32", GetInfoRequest{"s", std::vector<int64_t>{4294967296}}.Validate(),
       invalid + "info codes must fit uint32"},
      {"codes edges", GetInfoRequest{"s", std::vector<int64_t>{0, 4294967295}}.Validate(), ""},
      {"codes session first", GetInfoRequest{"", std::vector<int64_t>{-1}}.Validate(), empty},
      {"depth -1", GetObjectsRequest{"s", -1}.Validate(),
       invalid + "object depth must be one of 0, 1, 2, 3"},
      {"depth 4", GetObjectsRequest{"s", 4}.Validate(), invalid + "object depth must be one of 0, 1, 2, 3"},
      {"depth 3", GetObjectsRequest{"s", 3}.Validate(), ""},
      {"texts before depth", GetObjectsRequest{"s", 7, with_nul}.Validate(), nul},
      {"table type NUL",
       GetObjectsRequest{"s", 0, {}, {}, {}, std::vector<std::string>{"", with_nul}}.Validate(), nul},
      {"column NUL", GetObjectsRequest{"s", 0, {}, {}, {}, {}, with_nul}.Validate(), nul},
      {"empty session first", GetObjectsRequest{"", 9, with_nul}.Validate(), empty},
      {"empty table name", GetTableSchemaRequest{"s", {}, {}, ""}.Validate(), ""},
      {"table name NUL", GetTableSchemaRequest{"s", {}, {}, with_nul}.Validate(), nul},
      {"schema NUL", GetTableSchemaRequest{"s", {}, with_nul, "t"}.Validate(), nul},
      {"stats NUL", GetStatisticsRequest{"s", {}, {}, with_nul, false}.Validate(), nul},
      {"stats ok", GetStatisticsRequest{"s", "", "", "", true}.Validate(), ""},
      {"set conn empty key", SetConnectionOptionRequest{"s", "", IntValue(1)}.Validate(), empty},
      {"set conn bad value", SetConnectionOptionRequest{"s", "k", bad_value}.Validate(),
       invalid + "option kind and populated value fields do not match"},
      {"set stmt empty statement", SetStatementOptionRequest{"s", "", "k", bad_value}.Validate(), empty},
      {"open empty target", OpenConnectionRequest{"", {}, {}}.Validate(), empty},
      {"open duplicate connection option",
       OpenConnectionRequest{"t",
                             {},
                             {opt("adbc.connection.autocommit", StringOption("true")),
                              opt("adbc.connection.autocommit", StringOption("false"))}}
           .Validate(),
       invalid + "duplicate initial option key"},
      {"open same key once per list",
       OpenConnectionRequest{"t", {opt("k", IntValue(1))}, {opt("k", IntValue(2))}}.Validate(), ""},
      {"open empty option key", OpenConnectionRequest{"t", {opt("", IntValue(1))}, {}}.Validate(), empty},
      {"open bad value after new key",
       OpenConnectionRequest{"t", {opt("a", IntValue(1)), opt("b", bad_value)}, {}}.Validate(),
       invalid + "option kind and populated value fields do not match"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a successful result.
      EXPECT_TRUE(c.result) << c.name << ": " << c.result.error().ToString();
    } else {
      ASSERT_FALSE(c.result) << c.name;
      EXPECT_EQ(c.result.error().ToString(), c.error) << c.name;
    }
  }
}

// Builds a one-row struct array whose fields take their types from the given columns, so tests can
// make wrong types, missing fields or another order. Each column must hold a row, because the
// struct length is fixed at 1 whatever the children hold.
arrow::ArrayPtr StructOf(std::vector<std::pair<std::string, arrow::ArrayPtr>> columns) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::ArrayDataPtr> children;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type(), true));
    children.push_back(array->data());
  }
  // The null buffer is absent and the null count is 0, so the struct row itself is present even
  // where its children are null.
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::struct_(fields), 1, {nullptr}, 0, 0, children));
}

// Flattens a result to one string, so that a single comparison covers the error type and message;
// success gives "ok".
std::string ReadError(tazu_rpc::Result<GetInfoRequest> r) {
  return r ? "ok" : r.error().error_type + ": " + r.error().message;
}

TEST(RequestRecords, ReadErrors) {
  using testing::Int64s;
  using testing::Strings;
  const auto strings = Strings({"x"});
  // Not a struct: the record's name, whatever the content.
  EXPECT_EQ(TazuArrow<GetInfoRequest>::read(*strings, 0).error().message,
            "expected Struct array for GetInfoRequest");
  EXPECT_EQ(TazuArrow<GetObjectsRequest>::read(*strings, 0).error().message,
            "expected Struct array for GetObjectsRequest");
  // Missing fields are named in member order.
  const auto only_session = StructOf({{"session_id", strings}});
  // The lone session_id is not a member of this record and is passed over; target, the first
  // member, is reported.
  EXPECT_EQ(TazuArrow<OpenConnectionRequest>::read(*only_session, 0).error().message,
            "OpenConnectionRequest missing field target");
  const auto only_target = StructOf({{"target", strings}});
  EXPECT_EQ(TazuArrow<OpenConnectionRequest>::read(*only_target, 0).error().message,
            "OpenConnectionRequest missing field database_options");
  // A missing codes column is an error, unlike the null codes cell further down, which reads as an
  // absent list.
  EXPECT_EQ(TazuArrow<GetInfoRequest>::read(*only_session, 0).error().message,
            "GetInfoRequest missing field codes");
  // A child of another type reports the value reader's own error.
  const auto int_session = StructOf({{"session_id", Int64s({1})}, {"codes", Int64s({1})}});
  // Both children have the wrong type, but session_id is read first, so its error is the one
  // returned.
  EXPECT_EQ(ReadError(TazuArrow<GetInfoRequest>::read(*int_session, 0)),
            "TypeError: expected Utf8 (or DictionaryArray<Int16|Int32, Utf8>) array");
  const auto int_codes = StructOf({{"session_id", strings}, {"codes", Int64s({1})}});
  EXPECT_EQ(ReadError(TazuArrow<GetInfoRequest>::read(*int_codes, 0)), "TypeError: expected List array");
  // A null list cell is an absent list; extra and reordered children are fine.
  const auto null_codes = Unwrap(arrow::MakeArrayOfNull(arrow::list(arrow::int64()), 1));
  const auto reordered =
      StructOf({{"extra", Int64s({5})}, {"codes", null_codes}, {"session_id", strings}});
  const auto read = Unwrap(TazuArrow<GetInfoRequest>::read(*reordered, 0));
  EXPECT_EQ(read.session_id, "x");
  EXPECT_FALSE(read.codes.has_value());
  // Dictionary-encoded text and an Int32 depth are read.
  arrow::DictionaryBuilder dict(arrow::dictionary(arrow::int16(), arrow::utf8()));
  ASSERT_TRUE(dict.Append("sess"));
  arrow::Int32Builder depth;
  ASSERT_TRUE(depth.Append(2));
  // Null text cells become absent members, while "d" is read as a value, so the result mixes both.
  const auto objects = StructOf({{"session_id", Unwrap(dict.Finish())},
                                 {"depth", Unwrap(depth.Finish())},
                                 {"catalog", Strings({std::nullopt})},
                                 {"db_schema", Strings({"d"})},
                                 {"table_name", Strings({std::nullopt})},
                                 {"table_types", null_codes},
                                 {"column_name", Strings({std::nullopt})}});
  const auto obj = Unwrap(TazuArrow<GetObjectsRequest>::read(*objects, 0));
  EXPECT_EQ(
      obj, (GetObjectsRequest{"sess", 2, std::nullopt, "d", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(OptionValueArrow, ReadByNameAndErrors) {
  using testing::Int64s;
  using testing::Strings;
  // Children in another order are read by name.
  const auto reordered = StructOf({{"double_value", Unwrap(arrow::MakeArrayOfNull(arrow::float64(), 1))},
                                   {"int_value", Int64s({7})},
                                   {"bytes_value", testing::Binaries({std::nullopt})},
                                   {"string_value", Strings({std::nullopt})},
                                   {"kind", Strings({"int"})}});
  EXPECT_EQ(Unwrap(TazuArrow<WireOptionValue>::read(*reordered, 0)), IntValue(7));
  // An int value does not use double_value, but the column must still exist: a null cell means
  // unset, a missing column is an error.
  const auto no_double = StructOf({{"kind", Strings({"int"})},
                                   {"string_value", Strings({std::nullopt})},
                                   {"bytes_value", testing::Binaries({std::nullopt})},
                                   {"int_value", Int64s({7})}});
  EXPECT_EQ(TazuArrow<WireOptionValue>::read(*no_double, 0).error().message,
            "WireOptionValue missing field double_value");
  EXPECT_EQ(TazuArrow<WireOptionValue>::read(*Int64s({1}), 0).error().message,
            "expected Struct array for WireOptionValue");
  // Both int_value and double_value hold text columns; int_value is read first, so the error is
  // about Int64.
  const auto wrong_int = StructOf({{"kind", Strings({"int"})},
                                   {"string_value", Strings({std::nullopt})},
                                   {"bytes_value", testing::Binaries({std::nullopt})},
                                   {"int_value", Strings({"7"})},
                                   {"double_value", Strings({std::nullopt})}});
  const auto err = TazuArrow<WireOptionValue>::read(*wrong_int, 0).error();
  EXPECT_EQ(err.error_type, "TypeError");
  EXPECT_EQ(err.message, "expected Int64/Int32 array");
  // build_singleton writes any kind without validation.
  WireOptionValue odd;
  odd.kind = "weird";
  const auto built = Unwrap(TazuArrow<WireOptionValue>::build_singleton(odd));
  // The reader does not check the kind either, so "weird" comes back as written, with no value
  // set.
  EXPECT_EQ(Unwrap(TazuArrow<WireOptionValue>::read(*built, 0)), odd);
  EXPECT_EQ(TazuArrow<NamedOption>::read(*StructOf({{"value", built}}), 0).error().message,
            "NamedOption missing field key");
  EXPECT_EQ(TazuArrow<NamedOption>::read(*StructOf({{"key", Strings({"k"})}}), 0).error().message,
            "NamedOption missing field value");
}

TEST(PartitionClaimsRead, Errors) {
  using testing::Int64s;
  using testing::Strings;
  EXPECT_EQ(TazuArrow<PartitionClaims>::read(*Int64s({1}), 0).error().message,
            "expected Struct array for PartitionClaims");
  arrow::Int32Builder version;
  ASSERT_TRUE(version.Append(1));
  const auto no_owner = StructOf({{"version", Unwrap(version.Finish())},
                                  {"expires_at_ms", Int64s({5})},
                                  {"descriptor", testing::Binaries({"d"})}});
  const auto err = TazuArrow<PartitionClaims>::read(*no_owner, 0).error();
  EXPECT_EQ(err, tazu_rpc::RpcError("TypeError", "PartitionClaims missing field owner"));
  // Adds the owner and reverses the columns, reusing the Int32 version child of the struct above.
  // The one-character descriptor "d" is read as a vector of one byte.
  const auto widened = StructOf(
      {{"descriptor", testing::Binaries({"d"})},
       {"owner", Strings({"o"})},
       {"expires_at_ms", Int64s({5})},
       {"version", no_owner->data()->children[0] ? arrow::MakeArray(no_owner->data()->children[0])
                                                 : nullptr}});
  EXPECT_EQ(Unwrap(TazuArrow<PartitionClaims>::read(*widened, 0)), (PartitionClaims{1, 5, "o", {'d'}}));
}

TEST(WireAdbcError, FromAnAdbcError) {
  // The SQLSTATE characters 42S02 come out as the character codes 52, 50, 83, 48, 50, and the
  // detail bytes 1, 2, 3 as the Base64 text AQID.
  adbc::Error error(ADBC_STATUS_INVALID_ARGUMENT, "bad value", -7, {'4', '2', 'S', '0', '2'},
                    {{"detail", {1, 2, 3}}});
  const WireAdbcError wire = WireAdbcError::From(error);
  EXPECT_EQ(wire.ToJson(), R"({"status":"invalid_arguments","message":"bad value","vendor_code":-7,)"
                           R"("sqlstate":[52,50,83,48,50],"details":[["detail","AQID"]]})");
  // The layer's own errors: vendor code 0, five NUL bytes, no details.
  EXPECT_EQ(WireAdbcError::From(adbc::Error(ADBC_STATUS_NOT_FOUND, "statement was not found")).ToJson(),
            R"({"status":"not_found","message":"statement was not found","vendor_code":0,)"
            R"("sqlstate":[0,0,0,0,0],"details":[]})");
}

}  // namespace
}  // namespace corvane_protocol
