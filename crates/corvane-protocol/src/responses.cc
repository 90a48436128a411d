/*
 * Turns response records into one-row Arrow struct arrays and checks the affected-row counts some
 * of them carry. For each record, arrow_data_type() fixes the field names, their order and which
 * may be null; build_singleton() then makes one child array per field and passes them to
 * detail::AssembleStruct in that same order, returning early if a child fails. PartitionClaims
 * also has a read() that goes the other way, finding its children by name. Validate() stands
 * apart: build_singleton() does not call it, so checking the count is a separate step for the
 * caller.
 */
#include "corvane_protocol/responses.h"

#include "arrow/field.h"
#include "record_support.h"

namespace corvane_protocol::responses {
namespace {

// An absent count passes because the test on rows comes before the dereference. ADBC uses -1 for a
// count that is not known, so -1 and 0 pass while -2 is refused.
Result<void> CheckRowsAffected(std::optional<int64_t> rows) {
  if (rows && *rows < -1) {
    return Fail(ProtocolError::InvalidWireData("affected row count must be -1, null, or nonnegative"));
  }
  return {};
}

}  // namespace

Result<void> ExecuteResponse::Validate() const { return CheckRowsAffected(rows_affected); }
Result<void> UpdateResponse::Validate() const { return CheckRowsAffected(rows_affected); }
// This count is a plain integer that converts to a filled optional, so the null case of
// CheckRowsAffected cannot arise here.
Result<void> PartitionsResponse::Validate() const { return CheckRowsAffected(rows_affected); }

}  // namespace corvane_protocol::responses

namespace tazu_rpc::arrow_type {

namespace responses = corvane_protocol::responses;
namespace detail = corvane_protocol::detail;

namespace {

// The last argument is Arrow's nullable flag. Choosing Required or Optional is therefore part of
// the wire schema, and changing one for the other changes the type that readers see.
arrow::FieldPtr Required(const char* name, arrow::DataTypePtr type) {
  return arrow::field(name, std::move(type), false);
}
arrow::FieldPtr Optional(const char* name, arrow::DataTypePtr type) {
  return arrow::field(name, std::move(type), true);
}
// Shared by the partitions field and by the builder that fills it, so the declared type and the
// built array's type are the same object.
arrow::DataTypePtr BinaryListType() {
  static const arrow::DataTypePtr type = arrow::list(arrow::binary());
  return type;
}

}  // namespace

// Each record's type is built once: every answer of a type then shares its
// field objects, and the encoder reuses the Schema message it made for them.
arrow::DataTypePtr TazuArrow<responses::OkResponse>::arrow_data_type() {
  // A function-local static is set up on the first call, and C++ makes concurrent first calls wait
  // until it is ready.
  static const arrow::DataTypePtr type = arrow::struct_({Required("ok", arrow::boolean())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::OkResponse>::build_singleton(responses::OkResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr ok, TazuArrow<bool>::build_singleton(value.ok));
  // Children are matched to fields by position, so this list has to keep the order used in
  // arrow_data_type().
  return detail::AssembleStruct(arrow_data_type(), {ok});
}

arrow::DataTypePtr TazuArrow<responses::SessionResponse>::arrow_data_type() {
  static const arrow::DataTypePtr type = arrow::struct_({Required("session_id", arrow::utf8())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::SessionResponse>::build_singleton(responses::SessionResponse value) {
  // The record is taken by value, which lets its strings and byte buffers be moved into the
  // builders. A moved member must not be read again further down.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session,
                        TazuArrow<std::string>::build_singleton(std::move(value.session_id)));
  return detail::AssembleStruct(arrow_data_type(), {session});
}

arrow::DataTypePtr TazuArrow<responses::StatementResponse>::arrow_data_type() {
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("session_id", arrow::utf8()), Required("statement_id", arrow::utf8())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::StatementResponse>::build_singleton(
    responses::StatementResponse value) {
  // Both children are utf8, so swapping them would still fit the struct type and would silently
  // exchange the two ids. Keep session first, then statement.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session,
                        TazuArrow<std::string>::build_singleton(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr statement,
                        TazuArrow<std::string>::build_singleton(std::move(value.statement_id)));
  return detail::AssembleStruct(arrow_data_type(), {session, statement});
}

arrow::DataTypePtr TazuArrow<responses::ExecuteResponse>::arrow_data_type() {
  // Only rows_affected may be null, which keeps an absent count distinct from -1. The id and the
  // schema bytes are required.
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("result_id", arrow::utf8()), Optional("rows_affected", arrow::int64()),
                      Required("schema_ipc", arrow::binary())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::ExecuteResponse>::build_singleton(responses::ExecuteResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr result,
                        TazuArrow<std::string>::build_singleton(std::move(value.result_id)));
  // Goes through BuildOptional because the member is a std::optional; the int64 builder used for
  // PartitionsResponse takes a plain number.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr rows, detail::BuildOptional(value.rows_affected));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr schema,
                        TazuArrow<Bytes>::build_singleton(std::move(value.schema_ipc)));
  return detail::AssembleStruct(arrow_data_type(), {result, rows, schema});
}

arrow::DataTypePtr TazuArrow<responses::SchemaResponse>::arrow_data_type() {
  static const arrow::DataTypePtr type = arrow::struct_({Required("schema_ipc", arrow::binary())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::SchemaResponse>::build_singleton(responses::SchemaResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr schema,
                        TazuArrow<Bytes>::build_singleton(std::move(value.schema_ipc)));
  return detail::AssembleStruct(arrow_data_type(), {schema});
}

arrow::DataTypePtr TazuArrow<responses::UpdateResponse>::arrow_data_type() {
  // The null belongs to the child field. The record itself is still one struct row when the count
  // is absent.
  static const arrow::DataTypePtr type = arrow::struct_({Optional("rows_affected", arrow::int64())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::UpdateResponse>::build_singleton(responses::UpdateResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr rows, detail::BuildOptional(value.rows_affected));
  return detail::AssembleStruct(arrow_data_type(), {rows});
}

arrow::DataTypePtr TazuArrow<responses::ValueResponse>::arrow_data_type() {
  // The inner type comes from WireOptionValue, so a change to that type changes this record as
  // well. Required covers the outer field only; nullability further down is decided by the nested
  // type.
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("value", TazuArrow<responses::WireOptionValue>::arrow_data_type())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::ValueResponse>::build_singleton(responses::ValueResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr v,
                        TazuArrow<responses::WireOptionValue>::build_singleton(std::move(value.value)));
  return detail::AssembleStruct(arrow_data_type(), {v});
}

arrow::DataTypePtr TazuArrow<responses::PartitionsResponse>::arrow_data_type() {
  // Unlike in ExecuteResponse and UpdateResponse, the count is required here, so an unknown count
  // has to be sent as -1 and not as null.
  static const arrow::DataTypePtr type = arrow::struct_({Required("rows_affected", arrow::int64()),
                                                         Required("schema_ipc", arrow::binary()),
                                                         Required("partitions", BinaryListType())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::PartitionsResponse>::build_singleton(
    responses::PartitionsResponse value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr rows, TazuArrow<int64_t>::build_singleton(value.rows_affected));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr schema,
                        TazuArrow<Bytes>::build_singleton(std::move(value.schema_ipc)));
  // The whole vector becomes a single list value: three partitions give one row whose list has
  // three binary items, not three rows. That keeps this child as long as the other two.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr partitions,
                        detail::BuildList<arrow::BinaryBuilder>(BinaryListType(), value.partitions));
  return detail::AssembleStruct(arrow_data_type(), {rows, schema, partitions});
}

arrow::DataTypePtr TazuArrow<responses::PartitionClaims>::arrow_data_type() {
  // The two int64 fields sit side by side, so the type alone would not reveal a swap of version
  // and expires_at_ms in build_singleton().
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("version", arrow::int64()), Required("expires_at_ms", arrow::int64()),
                      Required("owner", arrow::utf8()), Required("descriptor", arrow::binary())});
  return type;
}
Result<arrow::ArrayPtr> TazuArrow<responses::PartitionClaims>::build_singleton(responses::PartitionClaims value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr version, TazuArrow<int64_t>::build_singleton(value.version));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr expires,
                        TazuArrow<int64_t>::build_singleton(value.expires_at_ms));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr owner,
                        TazuArrow<std::string>::build_singleton(std::move(value.owner)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr descriptor,
                        TazuArrow<Bytes>::build_singleton(std::move(value.descriptor)));
  return detail::AssembleStruct(arrow_data_type(), {version, expires, owner, descriptor});
}
// Reads one row back into a record. Any failure returns at once, so a caller never receives
// half-filled claims. Values are only copied out: neither the version nor the expiry is compared
// with anything here, which leaves that judgement to the caller.
Result<responses::PartitionClaims> TazuArrow<responses::PartitionClaims>::read(const arrow::Array& array,
                                                                               uint64_t row) {
  constexpr std::string_view kRecord = "PartitionClaims";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  responses::PartitionClaims claims;
  // Lookup is by name, so this side does not depend on column order. The strings must stay equal
  // to those in arrow_data_type(), or records built above could no longer be read. The same row
  // index is used for the struct's four children.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr version, detail::Child(s, kRecord, "version"));
  TAZU_ASSIGN_OR_RETURN(claims.version, TazuArrow<int64_t>::read(*version, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr expires, detail::Child(s, kRecord, "expires_at_ms"));
  TAZU_ASSIGN_OR_RETURN(claims.expires_at_ms, TazuArrow<int64_t>::read(*expires, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr owner, detail::Child(s, kRecord, "owner"));
  TAZU_ASSIGN_OR_RETURN(claims.owner, TazuArrow<std::string>::read(*owner, row));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr descriptor, detail::Child(s, kRecord, "descriptor"));
  TAZU_ASSIGN_OR_RETURN(claims.descriptor, TazuArrow<Bytes>::read(*descriptor, row));
  return claims;
}

}  // namespace tazu_rpc::arrow_type
