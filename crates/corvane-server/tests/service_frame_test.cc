// The handler frame and the typed glue on their own: the version rule, the
// error mapping, parameter reading and the envelope checks, without a
// session.
#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "arrow/key_value_metadata.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/requests.h"
#include "corvane_server/service/frame.h"
#include "corvane_server/service/typed_glue.h"
#include "service_test_support.h"

namespace corvane_server::service {
namespace {

using corvane_protocol::requests::GetObjectsRequest;
using testing::CallMetadata;
using testing::ParamBatch;

// Wraps a parameter batch and metadata as the server-side request that the frame functions read.
// The batch pointer is taken by value, so one batch can serve several requests, as in the version
// test.
tazu_rpc::server::Request MakeRequest(arrow::RecordBatchPtr batch, tazu_rpc::MetadataMap metadata) {
  auto request = tazu_rpc::server::Request::from_read_batch(std::move(batch), std::move(metadata));
  EXPECT_TRUE(request.has_value());
  return std::move(*request);
}

// The accepted form is the literal "0.4." followed by one or more digits and nothing else.
TEST(ServiceFrame, VersionRuleAcceptsOnlyZeroFourDotDigits) {
  const auto params = ParamBatch({{"session_id", std::string("s")}});
  for (const char* good : {"0.4.0", "0.4.17", "0.4.3"}) {
    EXPECT_TRUE(require_protocol_version(MakeRequest(params, CallMetadata("commit", good))).has_value())
        << good;
  }
  // Near misses on every side of the rule: "0.4." has no digit, "0.40.1" lacks the dot after the
  // 4, "0.4.1-rc1" has a tail, and the leading space in " 0.4.1" is not trimmed. They share one
  // error text, so the client learns the rule but not which part failed.
  for (const char* bad : {"0.5.0", "0.4.1-rc1", "0.4.", "0.4", "0.4.x", "0.40.1", " 0.4.1", ""}) {
    auto checked = require_protocol_version(MakeRequest(params, CallMetadata("commit", bad)));
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(),
              tazu_rpc::RpcError("VersionError", "Corvane requires an explicit 0.4.x protocol version"));
  }
  EXPECT_FALSE(
      require_protocol_version(MakeRequest(params, CallMetadata("commit", std::nullopt))).has_value());
}

TEST(ServiceFrame, AdbcErrorsCarryCompactJsonAndTheirStatusKind) {
  // An error built from a status and a message alone still carries every JSON key, with a zero
  // vendor code, five zeros for sqlstate and an empty details list.
  auto queue_full =
      adbc_error(backend::MakeAdbcError(ADBC_STATUS_INVALID_STATE, "session worker queue is full"));
  EXPECT_EQ(queue_full.error_type, "AdbcError");
  EXPECT_EQ(queue_full.message,
            R"({"status":"invalid_state","message":"session worker queue is full","vendor_code":0,)"
            R"("sqlstate":[0,0,0,0,0],"details":[]})");
  EXPECT_EQ(queue_full.error_kind, "adbc.invalid_state");
  EXPECT_TRUE(queue_full.traceback.empty());

  // The sqlstate characters are written as byte values, so '4', '2', '0' become 52, 50, 48. Detail
  // values may be arbitrary bytes and go out as base64: 0x01 0xff turns into "Af8=".
  backend::AdbcError driver(ADBC_STATUS_UNAUTHORIZED, "no", -7, {'4', '2', '0', '0', '0'},
                            {adbc::ErrorDetail{"k", {0x01, 0xff}}});
  auto mapped = adbc_error(driver);
  EXPECT_EQ(mapped.message,
            R"({"status":"unauthorized","message":"no","vendor_code":-7,"sqlstate":[52,50,48,48,48],)"
            R"("details":[["k","Af8="]]})");
  EXPECT_EQ(mapped.error_kind, "adbc.unauthorized");
}

// Both kinds of text refuse NUL, but only handles such as session_id also refuse the empty string.
// The parameter's name selects the rule, so sql and value_type may be empty.
TEST(ServiceFrame, TextParametersAreHandlesOrFreeText) {
  struct Case {
    std::vector<testing::Param> params;
    std::string name;
    std::optional<std::string> error;  // the ValueError message, or success
  };
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {{{"session_id", std::string("")}},
       "session_id",
       "invalid typed wire data: handle or option key must not be empty"},
      {{{"statement_id", nul}}, "statement_id", "invalid typed wire data: text must not contain NUL"},
      {{{"sql", std::string("")}}, "sql", std::nullopt},
      {{{"value_type", std::string("")}}, "value_type", std::nullopt},
      {{{"sql", nul}}, "sql", "invalid typed wire data: text must not contain NUL"},
      {{{"other", std::string("x")}}, "session_id", "missing column \"session_id\""},
      {{{"session_id", int64_t{3}}}, "session_id", "column \"session_id\" has the wrong type; expected utf8"},
  };
  for (const Case& c : cases) {
    // c.name is the column asked for, which need not be in the batch: the "other" case asks for
    // session_id and gets the missing-column error. An int64 column is refused, not converted to
    // text.
    auto value = text_parameter(MakeRequest(ParamBatch(c.params), CallMetadata("m")), c.name);
    if (!c.error) {
      EXPECT_TRUE(value.has_value()) << c.name;
    } else {
      ASSERT_FALSE(value.has_value()) << *c.error;
      EXPECT_EQ(value.error(), tazu_rpc::RpcError("ValueError", *c.error));
    }
  }
}

// The inner stream of a GetObjectsRequest, laid flat, for tampering.
arrow::RecordBatchPtr FlatObjectsRequest(GetObjectsRequest record = {"s", 1, {}, {}, {}, {}, {}}) {
  // The record is first built as a one-row struct array, then its fields become top-level columns.
  // That gives tests separate columns to reorder or replace before encoding.
  auto array = tazu_rpc::TazuArrow<GetObjectsRequest>::build_singleton(std::move(record));
  EXPECT_TRUE(array.has_value());
  return *corvane_protocol::responses::StructToBatch(**array);
}

// Puts an encoded stream into a one-row, one-column binary batch. The field comes from the caller
// so that its nullability or metadata can be made wrong while the stream stays valid.
arrow::RecordBatchPtr Envelope(std::vector<uint8_t> stream, arrow::FieldPtr field) {
  arrow::BinaryBuilder b;
  EXPECT_TRUE(b.Append(std::span<const uint8_t>(stream)).has_value());
  return *arrow::RecordBatch::Make(arrow::schema({std::move(field)}), 1, {*b.Finish()});
}

// Encodes the inner batch and wraps it with the correct field, so a refusal can only be due to the
// inner batch.
arrow::RecordBatchPtr Envelope(const arrow::RecordBatch& inner) {
  return Envelope(*corvane_protocol::EncodeBatchIpc(inner, kMaxTypedIpcBytes),
                  arrow::field("request", arrow::binary(), false));
}

// Folds success and failure into one string, "ok" or the error text, so a test can compare the
// outcome in a single line.
std::string DecodeFailure(const arrow::RecordBatch& envelope) {
  auto decoded = decode_typed_request<GetObjectsRequest>(envelope, "request", kMaxTypedIpcBytes);
  if (decoded) return "ok";
  return decoded.error().ToString();
}

TEST(ServiceTypedGlue, EnvelopeMustBeExactlyTheRequestField) {
  // One valid stream is reused throughout, which leaves the envelope's schema as the only possible
  // cause of a refusal.
  const auto stream = *corvane_protocol::EncodeBatchIpc(*FlatObjectsRequest(), kMaxTypedIpcBytes);
  auto metadata = std::make_shared<arrow::KeyValueMetadata>(
      std::vector<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  const std::string refused = "invalid typed wire data: unexpected typed envelope schema";
  // The flag alone is enough for a refusal, as the column holds no null. Metadata on the field is
  // refused in the same way.
  EXPECT_EQ(DecodeFailure(*Envelope(stream, arrow::field("request", arrow::binary(), true))), refused);
  EXPECT_EQ(DecodeFailure(*Envelope(stream, arrow::field("request", arrow::binary(), false, metadata))),
            refused);
  auto good = Envelope(stream, arrow::field("request", arrow::binary(), false));
  // The first column is still exactly right; an additional one makes the envelope invalid.
  auto two = *arrow::RecordBatch::Make(
      arrow::schema({good->schema()->field(0), arrow::field("x", arrow::binary(), false)}), 1,
      {good->column(0), good->column(0)});
  EXPECT_EQ(DecodeFailure(*two), refused);
  // Metadata on the schema alone is no part of the check.
  auto with_schema_metadata = *arrow::RecordBatch::Make(
      arrow::schema(good->schema()->fields(), metadata), 1, {good->column(0)});
  EXPECT_EQ(DecodeFailure(*with_schema_metadata), "ok");
}

TEST(ServiceTypedGlue, InnerBatchMustMatchTheRecordExactly) {
  const auto flat = FlatObjectsRequest();
  // An empty slice keeps the schema, so this gets past the schema check and fails on the row
  // count.
  EXPECT_EQ(DecodeFailure(*Envelope(*flat->Slice(0, 0))), "request must contain exactly one row, got 0");

  const std::string mismatch = "invalid typed wire data: unexpected typed response schema";
  // Columns in another order.
  std::vector<arrow::FieldPtr> fields = flat->schema()->fields();
  std::vector<arrow::ArrayPtr> columns = flat->columns();
  // Fields and columns are swapped together, so the batch remains consistent in itself and differs
  // from the record only in column order.
  std::swap(fields[0], fields[1]);
  std::swap(columns[0], columns[1]);
  EXPECT_EQ(DecodeFailure(*Envelope(**arrow::RecordBatch::Make(arrow::schema(fields), 1, columns))),
            mismatch);
  // A nullability flag that differs from the record type.
  fields = flat->schema()->fields();
  // The fields are taken afresh from flat because the vector was swapped above. The data is
  // unchanged and has no null in this column, so only the declared flag differs.
  fields[0] = fields[0]->WithNullable(true);
  EXPECT_EQ(
      DecodeFailure(*Envelope(**arrow::RecordBatch::Make(arrow::schema(fields), 1, flat->columns()))),
      mismatch);
  // Metadata on the inner schema (not its fields) is ignored.
  auto metadata = std::make_shared<arrow::KeyValueMetadata>(
      std::vector<arrow::KeyValueMetadata::Pair>{{"k", "v"}});
  EXPECT_EQ(DecodeFailure(*Envelope(**arrow::RecordBatch::Make(
                arrow::schema(flat->schema()->fields(), metadata), 1, flat->columns()))),
            "ok");
}

TEST(ServiceTypedGlue, NullsAndRecordRulesAndPayloadLimit) {
  // A null element in the table-types list.
  auto flat = FlatObjectsRequest({"s", 1, {}, {}, {}, std::vector<std::string>{"x"}, {}});
  // GetFieldIndex returns -1 when the name is not found, hence the check before it is used as an
  // index.
  const int types = flat->schema()->GetFieldIndex("table_types");
  ASSERT_GE(types, 0);
  // The builder takes the list type from the schema, so the rebuilt column matches the record's
  // type exactly. Otherwise the schema check could refuse the batch before the null is looked at.
  arrow::ListBuilder list(flat->schema()->field(types)->type(),
                          std::make_unique<arrow::StringBuilder>());
  // Append opens the single list of the row, and the null then becomes its only element. The list
  // itself is not null.
  ASSERT_TRUE(list.Append().has_value());
  ASSERT_TRUE(list.value_builder()->AppendNull().has_value());
  std::vector<arrow::ArrayPtr> columns = flat->columns();
  columns[static_cast<size_t>(types)] = *list.Finish();
  auto with_null = *arrow::RecordBatch::Make(flat->schema(), 1, columns);
  EXPECT_EQ(DecodeFailure(*Envelope(*with_null)),
            "invalid typed wire data: null in required response field");

  // Depth 4 decodes, then fails the record's own rule.
  tazu_rpc::server::Request request{};
  // Building the record does not enforce the depth range, so 4, one above the highest allowed
  // depth, can be encoded and reaches the rule on the reading side.
  request.batch = Envelope(*FlatObjectsRequest({"s", 4, {}, {}, {}, {}, {}}));
  auto read = read_typed_request<GetObjectsRequest>(request);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().ToString(), "invalid typed wire data: object depth must be one of 0, 1, 2, 3");

  // The payload limit holds at exactly the stream's length, one byte less fails.
  const auto stream = *corvane_protocol::EncodeBatchIpc(*FlatObjectsRequest(), kMaxTypedIpcBytes);
  EXPECT_TRUE(decode_typed_record<GetObjectsRequest>(stream, stream.size()).has_value());
  auto over = decode_typed_record<GetObjectsRequest>(stream, stream.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().ToString(),
            "invalid typed wire data: Arrow IPC payload exceeds configured limit");
}

TEST(ServiceTypedGlue, ResponseLimitFollowsTheBudgetBelowTheCeiling) {
  // Declared before the context, which is created on this gateway's server, so it is destroyed
  // after it.
  testing::Gateway gateway;
  auto request = MakeRequest(ParamBatch({{"session_id", std::string("s")}}), CallMetadata("commit"));
  auto context = tazu_rpc::server::CallContext::for_request_on_connection(*gateway.server, request, {});
  // The effective limit is the smaller of budget and ceiling. A context without a budget set here
  // gets the ceiling, 300 << 20 bytes is above it and changes nothing, and 100 is below it and
  // wins.
  EXPECT_EQ(response_limit(context), kMaxTypedIpcBytes);
  context.response_budget = 300ull << 20;
  EXPECT_EQ(response_limit(context), kMaxTypedIpcBytes);
  context.response_budget = 100;
  EXPECT_EQ(response_limit(context), 100u);

  // A small answer ignores the budget; a guarded one does not fit 100 bytes.
  EXPECT_TRUE(ok_response().has_value());
  // With a limit of 100 the refusal speaks of the Arrow batch. The one-byte-short case further
  // down fails with a message about the IPC payload instead, so the guard can refuse at two
  // different points.
  auto guarded = guarded_typed_response(corvane_protocol::responses::SessionResponse{"id"}, 100);
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().ToString(), "invalid typed wire data: Arrow batch exceeds configured limit");
  // -1 is the one negative count allowed, which makes -2 the nearest invalid value. It is refused
  // with an error instead of being sent or clamped.
  auto update = update_response(-2);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(),
            tazu_rpc::RpcError(
                "ValueError",
                "invalid typed wire data: affected row count must be -1, null, or nonnegative"));

  // The whole guarded answer must fit: it does at exactly its encoded
  // length and fails one byte below, however the guard measures it.
  const corvane_protocol::responses::SessionResponse session{std::string(3000, 's')};
  // The same answer without the tight guard serves as the yardstick: its encoded size is the exact
  // limit tried next.
  auto plain = typed_response(session, kMaxTypedIpcBytes);
  ASSERT_TRUE(plain.has_value());
  const uint64_t whole = corvane_protocol::EncodeBatchIpc(**plain, kMaxTypedIpcBytes)->size();
  EXPECT_TRUE(guarded_typed_response(session, whole).has_value());
  // Some slack above the exact size must pass too, so the guard can't depend on the limit
  // equalling the length.
  EXPECT_TRUE(guarded_typed_response(session, whole + 300).has_value());
  auto short_by_one = guarded_typed_response(session, whole - 1);
  // This pins the limit as inclusive: whole bytes pass and whole - 1 fail. The message is that of
  // the IPC writer wrapped in a schema error, so a change in where the limit is hit would show up
  // here.
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error().ToString(),
            "invalid Arrow IPC schema: Io error: Arrow IPC payload exceeds configured limit");

  // The acknowledgement is a batch of one row whose first column is a boolean set to true, not an
  // empty batch.
  auto ack = ok_batch();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)->num_rows(), 1);
  EXPECT_TRUE(arrow::BooleanArray((*ack)->column(0)).Value(0));
}

}  // namespace
}  // namespace corvane_server::service
