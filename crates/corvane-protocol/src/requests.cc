/*
 * Holds the checks and the Arrow conversions of the request records. Validate tests the meaning of
 * a filled record and stops at the first failure. The TazuArrow specializations declare each
 * record's struct type, build a one-row struct array from a record and read a record back from a
 * given row. Building and reading never call Validate, so a caller has to run it on a record it
 * has read. Builders pass columns by position while readers find them by name.
 */
#include "corvane_protocol/requests.h"

#include "arrow/field.h"
#include "corvane_protocol/text_checks.h"
#include "record_support.h"

namespace corvane_protocol::requests {
namespace {

// An absent text passes; a present one, even if empty, has to satisfy ValidateText.
Result<void> ValidateOptionalText(const std::optional<std::string>& text) {
  if (text) return ValidateText(*text);
  return {};
}

}  // namespace

// The two lists are checked separately, so a key may appear once in each of them but not twice in
// the same one.
Result<void> OpenConnectionRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(target));
  CORVANE_RETURN_NOT_OK(ValidateOptionList(database_options));
  return ValidateOptionList(connection_options);
}

// The value's kind and populated field are checked last, so a bad session or key is reported
// first.
Result<void> SetConnectionOptionRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  CORVANE_RETURN_NOT_OK(ValidateHandle(key));
  return value.Validate();
}

Result<void> SetStatementOptionRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  CORVANE_RETURN_NOT_OK(ValidateHandle(statement_id));
  CORVANE_RETURN_NOT_OK(ValidateHandle(key));
  return value.Validate();
}

Result<void> GetInfoRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  if (codes) {
    for (int64_t code : *codes) {
      // Codes travel as int64 but must fit uint32. Thus 0 and 4294967295 pass, while -1 and
      // 4294967296 fail. An absent list and an empty list both pass.
      if (code < 0 || code > int64_t{UINT32_MAX}) {
        return Fail(ProtocolError::InvalidWireData("info codes must fit uint32"));
      }
    }
  }
  return {};
}

Result<void> GetObjectsRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(catalog));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(db_schema));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(table_name));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(column_name));
  if (table_types) {
    // One bad entry rejects the request. An empty list runs no check and passes, as does an absent
    // one.
    for (const std::string& type : *table_types) CORVANE_RETURN_NOT_OK(ValidateText(type));
  }
  // Depth is a plain int64 on the wire, so the range is enforced here: 0 and 3 pass, -1 and 4
  // fail.
  if (depth < 0 || depth > 3) {
    return Fail(ProtocolError::InvalidWireData("object depth must be one of 0, 1, 2, 3"));
  }
  return {};
}

// The table name is mandatory here, unlike in GetObjectsRequest and GetStatisticsRequest, so it
// goes straight to ValidateText.
Result<void> GetTableSchemaRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(catalog));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(db_schema));
  return ValidateText(table_name);
}

// The approximate flag is not looked at, since both of its values are acceptable.
Result<void> GetStatisticsRequest::Validate() const {
  CORVANE_RETURN_NOT_OK(ValidateHandle(session_id));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(catalog));
  CORVANE_RETURN_NOT_OK(ValidateOptionalText(db_schema));
  return ValidateOptionalText(table_name);
}

}  // namespace corvane_protocol::requests

namespace tazu_rpc::arrow_type {

namespace requests = corvane_protocol::requests;
namespace detail = corvane_protocol::detail;
using requests::NamedOption;
using corvane_protocol::responses::WireOptionValue;
using OptionalText = std::optional<std::string>;
using Texts = std::vector<std::string>;

namespace {

// The final false marks the field as non-nullable. It describes the schema only; the readers below
// do not consult the flag.
arrow::FieldPtr Required(const char* name, arrow::DataTypePtr type) {
  return arrow::field(name, std::move(type), false);
}
arrow::FieldPtr Optional(const char* name, arrow::DataTypePtr type) {
  return arrow::field(name, std::move(type), true);
}
arrow::DataTypePtr Utf8() { return arrow::utf8(); }
// Cached so that the declared type of codes and the array built for it share one type object.
arrow::DataTypePtr Int64ListType() {
  static const arrow::DataTypePtr type = arrow::list(arrow::int64());
  return type;
}
// Takes the type from the TazuArrow specialization for string vectors because BuildOptional uses
// that same specialization for table_types; the declared field and the built column therefore
// agree.
arrow::DataTypePtr TextListType() { return TazuArrow<Texts>::arrow_data_type(); }

Result<arrow::ArrayPtr> Text(std::string value) {
  return TazuArrow<std::string>::build_singleton(std::move(value));
}

// Fails if the record has no such child. There is no null test at this level; the cell goes
// directly to the reader for T.
template <typename T>
Result<T> ReadRequired(const arrow::StructArray& s, std::string_view record, std::string_view field,
                       uint64_t row) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr child, detail::Child(s, record, field));
  return TazuArrow<T>::read(*child, row);
}

// A null cell gives an empty optional, but a missing column is still an error: nullable does not
// mean that the column may be left out.
template <typename T>
Result<std::optional<T>> ReadNullable(const arrow::StructArray& s, std::string_view record,
                                      std::string_view field, uint64_t row) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr child, detail::Child(s, record, field));
  return detail::ReadOptional<T>(*child, row);
}

// A list member; absent when `optional` and the cell is null.
template <typename T>
Result<std::vector<T>> ReadListField(const arrow::StructArray& s, std::string_view record,
                                     std::string_view field, uint64_t row) {
  // ReadList checks the row and the offsets but not the validity bit, so columns that can hold
  // null go through ReadOptionalListField instead.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr child, detail::Child(s, record, field));
  return detail::ReadList<T>(*child, row);
}

// Keeps null and empty apart: a null cell gives no vector, while a list of length 0 gives a
// present, empty vector.
template <typename T>
Result<std::optional<std::vector<T>>> ReadOptionalListField(const arrow::StructArray& s,
                                                            std::string_view record,
                                                            std::string_view field, uint64_t row) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr child, detail::Child(s, record, field));
  // The bounds test must come before IsNull. A row past the end skips this branch and is then
  // refused by ReadList as a contract violation.
  if (row < static_cast<uint64_t>(child->length()) && child->IsNull(static_cast<int64_t>(row))) {
    return std::optional<std::vector<T>>();
  }
  TAZU_ASSIGN_OR_RETURN(std::vector<T> items, detail::ReadList<T>(*child, row));
  return std::optional<std::vector<T>>(std::move(items));
}

// Writing side of ReadOptionalListField: an absent vector becomes one null row, and an empty
// vector becomes one valid row of length 0, so the difference survives a round trip.
template <typename Builder, typename T>
Result<arrow::ArrayPtr> BuildOptionalList(const arrow::DataTypePtr& type,
                                          const std::optional<std::vector<T>>& values) {
  if (!values) {
    TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr nulls, arrow::MakeArrayOfNull(type, 1));
    return nulls;
  }
  return detail::BuildList<Builder>(type, *values);
}

}  // namespace

// --- OpenConnectionRequest ---

arrow::DataTypePtr TazuArrow<requests::OpenConnectionRequest>::arrow_data_type() {
  // The order of these fields must match the column order in build_singleton, because
  // AssembleStruct pairs them by position. Both option lists have the same type, so swapping them
  // would not show up as a type mismatch.
  static const arrow::DataTypePtr type = arrow::struct_(
      {Required("target", Utf8()), Required("database_options", requests::NamedOptionListType()),
       Required("connection_options", requests::NamedOptionListType())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::OpenConnectionRequest>::build_singleton(
    requests::OpenConnectionRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr target, Text(std::move(value.target)));
  // The option lists become one-row list arrays, giving them the same length as the target column.
  // An empty list is written as a valid empty row, as the field does not allow null.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr db, requests::BuildNamedOptionList(value.database_options));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr conn, requests::BuildNamedOptionList(value.connection_options));
  return detail::AssembleStruct(arrow_data_type(), {target, db, conn});
}

Result<requests::OpenConnectionRequest> TazuArrow<requests::OpenConnectionRequest>::read(
    const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "OpenConnectionRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::OpenConnectionRequest r;
  TAZU_ASSIGN_OR_RETURN(r.target, ReadRequired<std::string>(s, kRecord, "target", row));
  // Each list element is read through the NamedOption reader, which in turn reads the nested value
  // struct. Duplicate keys are kept here and are found only by Validate.
  TAZU_ASSIGN_OR_RETURN(r.database_options,
                        ReadListField<NamedOption>(s, kRecord, "database_options", row));
  TAZU_ASSIGN_OR_RETURN(r.connection_options,
                        ReadListField<NamedOption>(s, kRecord, "connection_options", row));
  return r;
}

// --- SetConnectionOptionRequest ---

arrow::DataTypePtr TazuArrow<requests::SetConnectionOptionRequest>::arrow_data_type() {
  // The value field reuses the wire option type, so a change to that struct also changes this
  // request's layout.
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("session_id", Utf8()), Required("key", Utf8()),
                      Required("value", TazuArrow<WireOptionValue>::arrow_data_type())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::SetConnectionOptionRequest>::build_singleton(
    requests::SetConnectionOptionRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr key, Text(std::move(value.key)));
  // The option value becomes a nested one-row struct and is added to the outer struct as an
  // ordinary column.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr v,
                        TazuArrow<WireOptionValue>::build_singleton(std::move(value.value)));
  return detail::AssembleStruct(arrow_data_type(), {session, key, v});
}

// A failure in any field returns at once, so a half-filled record never reaches the caller.
Result<requests::SetConnectionOptionRequest> TazuArrow<requests::SetConnectionOptionRequest>::read(
    const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "SetConnectionOptionRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::SetConnectionOptionRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  TAZU_ASSIGN_OR_RETURN(r.key, ReadRequired<std::string>(s, kRecord, "key", row));
  TAZU_ASSIGN_OR_RETURN(r.value, ReadRequired<WireOptionValue>(s, kRecord, "value", row));
  return r;
}

// --- SetStatementOptionRequest ---

arrow::DataTypePtr TazuArrow<requests::SetStatementOptionRequest>::arrow_data_type() {
  // Differs from the connection form by the statement_id field in second place; the column list in
  // build_singleton has to keep that position.
  static const arrow::DataTypePtr type = arrow::struct_(
      {Required("session_id", Utf8()), Required("statement_id", Utf8()), Required("key", Utf8()),
       Required("value", TazuArrow<WireOptionValue>::arrow_data_type())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::SetStatementOptionRequest>::build_singleton(
    requests::SetStatementOptionRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr statement, Text(std::move(value.statement_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr key, Text(std::move(value.key)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr v,
                        TazuArrow<WireOptionValue>::build_singleton(std::move(value.value)));
  // The first three columns are all utf8, so only their order here ties each one to its field
  // name.
  return detail::AssembleStruct(arrow_data_type(), {session, statement, key, v});
}

Result<requests::SetStatementOptionRequest> TazuArrow<requests::SetStatementOptionRequest>::read(
    const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "SetStatementOptionRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::SetStatementOptionRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  TAZU_ASSIGN_OR_RETURN(r.statement_id, ReadRequired<std::string>(s, kRecord, "statement_id", row));
  TAZU_ASSIGN_OR_RETURN(r.key, ReadRequired<std::string>(s, kRecord, "key", row));
  TAZU_ASSIGN_OR_RETURN(r.value, ReadRequired<WireOptionValue>(s, kRecord, "value", row));
  return r;
}

// --- GetInfoRequest ---

arrow::DataTypePtr TazuArrow<requests::GetInfoRequest>::arrow_data_type() {
  // The codes field is nullable so that a request without a list differs from one with an empty
  // list.
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("session_id", Utf8()), Optional("codes", Int64ListType())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::GetInfoRequest>::build_singleton(requests::GetInfoRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  // Values are written without a range check; a code above the uint32 range can be carried by the
  // int64 column and is rejected only by Validate.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr codes,
                        BuildOptionalList<arrow::Int64Builder>(Int64ListType(), value.codes));
  return detail::AssembleStruct(arrow_data_type(), {session, codes});
}

Result<requests::GetInfoRequest> TazuArrow<requests::GetInfoRequest>::read(const arrow::Array& array,
                                                                           uint64_t row) {
  constexpr std::string_view kRecord = "GetInfoRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::GetInfoRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  // For a null cell codes stays absent and Validate skips its range loop.
  TAZU_ASSIGN_OR_RETURN(r.codes, ReadOptionalListField<int64_t>(s, kRecord, "codes", row));
  return r;
}

// --- GetObjectsRequest ---

arrow::DataTypePtr TazuArrow<requests::GetObjectsRequest>::arrow_data_type() {
  // Nullability here mirrors the optional members of the record: only session_id and depth are
  // required. A member that becomes optional needs changes here, in build_singleton and in read.
  static const arrow::DataTypePtr type = arrow::struct_(
      {Required("session_id", Utf8()), Required("depth", arrow::int64()),
       Optional("catalog", Utf8()), Optional("db_schema", Utf8()), Optional("table_name", Utf8()),
       Optional("table_types", TextListType()), Optional("column_name", Utf8())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::GetObjectsRequest>::build_singleton(requests::GetObjectsRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr depth, TazuArrow<int64_t>::build_singleton(value.depth));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr catalog, detail::BuildOptional(std::move(value.catalog)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr db_schema, detail::BuildOptional(std::move(value.db_schema)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr table_name, detail::BuildOptional(std::move(value.table_name)));
  // Goes through BuildOptional with the whole string vector as its value type, not through
  // BuildOptionalList. The vector is copied, since it is passed without a move.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr table_types, detail::BuildOptional(value.table_types));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr column_name,
                        detail::BuildOptional(std::move(value.column_name)));
  // The type list sits between table_name and column_name, as in the declared struct.
  return detail::AssembleStruct(
      arrow_data_type(), {session, depth, catalog, db_schema, table_name, table_types, column_name});
}

Result<requests::GetObjectsRequest> TazuArrow<requests::GetObjectsRequest>::read(const arrow::Array& array,
                                                                                 uint64_t row) {
  constexpr std::string_view kRecord = "GetObjectsRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::GetObjectsRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  TAZU_ASSIGN_OR_RETURN(r.depth, ReadRequired<int64_t>(s, kRecord, "depth", row));
  TAZU_ASSIGN_OR_RETURN(r.catalog, ReadNullable<std::string>(s, kRecord, "catalog", row));
  TAZU_ASSIGN_OR_RETURN(r.db_schema, ReadNullable<std::string>(s, kRecord, "db_schema", row));
  TAZU_ASSIGN_OR_RETURN(r.table_name, ReadNullable<std::string>(s, kRecord, "table_name", row));
  // Null means no type list was given, while an empty list stays a present, empty vector.
  TAZU_ASSIGN_OR_RETURN(r.table_types,
                        ReadOptionalListField<std::string>(s, kRecord, "table_types", row));
  TAZU_ASSIGN_OR_RETURN(r.column_name, ReadNullable<std::string>(s, kRecord, "column_name", row));
  return r;
}

// --- GetTableSchemaRequest ---

arrow::DataTypePtr TazuArrow<requests::GetTableSchemaRequest>::arrow_data_type() {
  // Here table_name is a required field, in line with Validate, which checks it without testing
  // for absence.
  static const arrow::DataTypePtr type =
      arrow::struct_({Required("session_id", Utf8()), Optional("catalog", Utf8()),
                      Optional("db_schema", Utf8()), Required("table_name", Utf8())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::GetTableSchemaRequest>::build_singleton(
    requests::GetTableSchemaRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr catalog, detail::BuildOptional(std::move(value.catalog)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr db_schema, detail::BuildOptional(std::move(value.db_schema)));
  // Built with Text, which cannot produce a null row, unlike the two optional columns above.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr table_name, Text(std::move(value.table_name)));
  return detail::AssembleStruct(arrow_data_type(), {session, catalog, db_schema, table_name});
}

Result<requests::GetTableSchemaRequest> TazuArrow<requests::GetTableSchemaRequest>::read(
    const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "GetTableSchemaRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::GetTableSchemaRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  TAZU_ASSIGN_OR_RETURN(r.catalog, ReadNullable<std::string>(s, kRecord, "catalog", row));
  TAZU_ASSIGN_OR_RETURN(r.db_schema, ReadNullable<std::string>(s, kRecord, "db_schema", row));
  // Uses ReadRequired, so the result is a plain string and not an optional; the catalog and schema
  // above keep their null state.
  TAZU_ASSIGN_OR_RETURN(r.table_name, ReadRequired<std::string>(s, kRecord, "table_name", row));
  return r;
}

// --- GetStatisticsRequest ---

arrow::DataTypePtr TazuArrow<requests::GetStatisticsRequest>::arrow_data_type() {
  // Declares table_name as nullable, the opposite of GetTableSchemaRequest, so the two layouts
  // cannot be swapped.
  static const arrow::DataTypePtr type = arrow::struct_(
      {Required("session_id", Utf8()), Optional("catalog", Utf8()), Optional("db_schema", Utf8()),
       Optional("table_name", Utf8()), Required("approximate", arrow::boolean())});
  return type;
}

Result<arrow::ArrayPtr> TazuArrow<requests::GetStatisticsRequest>::build_singleton(
    requests::GetStatisticsRequest value) {
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr session, Text(std::move(value.session_id)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr catalog, detail::BuildOptional(std::move(value.catalog)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr db_schema, detail::BuildOptional(std::move(value.db_schema)));
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr table_name, detail::BuildOptional(std::move(value.table_name)));
  // The flag is always written as a real boolean; there is no absent state to encode.
  TAZU_ASSIGN_OR_RETURN(arrow::ArrayPtr approximate, TazuArrow<bool>::build_singleton(value.approximate));
  return detail::AssembleStruct(arrow_data_type(),
                                {session, catalog, db_schema, table_name, approximate});
}

Result<requests::GetStatisticsRequest> TazuArrow<requests::GetStatisticsRequest>::read(
    const arrow::Array& array, uint64_t row) {
  constexpr std::string_view kRecord = "GetStatisticsRequest";
  TAZU_ASSIGN_OR_RETURN(arrow::StructArray s, detail::AsStruct(array, kRecord));
  requests::GetStatisticsRequest r;
  TAZU_ASSIGN_OR_RETURN(r.session_id, ReadRequired<std::string>(s, kRecord, "session_id", row));
  TAZU_ASSIGN_OR_RETURN(r.catalog, ReadNullable<std::string>(s, kRecord, "catalog", row));
  TAZU_ASSIGN_OR_RETURN(r.db_schema, ReadNullable<std::string>(s, kRecord, "db_schema", row));
  TAZU_ASSIGN_OR_RETURN(r.table_name, ReadNullable<std::string>(s, kRecord, "table_name", row));
  // The flag has no default for an older layout: a struct without this column fails with a
  // missing-field error.
  TAZU_ASSIGN_OR_RETURN(r.approximate, ReadRequired<bool>(s, kRecord, "approximate", row));
  return r;
}

}  // namespace tazu_rpc::arrow_type
