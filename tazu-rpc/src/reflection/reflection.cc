/*
 * Supplies the data side of server introspection: the Arrow schemas, the method table for the
 * reflection protocol, and the one-row batches that list the hosted protocols or describe one of
 * them. Method schemas are serialised to IPC bytes and stored inside the description batch as
 * binary values. The builders reach columns by position, so the field lists and the code that
 * fills them must change together. Arrow failures are turned into RpcErrors with a text naming the
 * step that failed.
 */
#include "tazu_rpc/reflection/reflection.h"

#include <algorithm>
#include <mutex>

#include "arrow/builder.h"
#include "wire/ipc_bytes.h"

namespace tazu_rpc::reflection {
namespace {

arrow::FieldPtr NonNull(std::string name, arrow::DataTypePtr type) {
  return arrow::field(std::move(name), std::move(type), /*nullable=*/false);
}

// The list column itself is declared non-null where it is used, while its "item" child is
// nullable. Both the child's name and its nullability are part of the Arrow type.
arrow::DataTypePtr Utf8List() { return arrow::list(arrow::field("item", arrow::utf8(), true)); }

// Shared by the entries of the protocol list and the top level of a service description. The order
// matters: build_protocol_list fills these as struct children 0 to 5, and
// build_service_description takes "features" from index 5 and appends its "methods" column as
// index 6.
std::vector<arrow::FieldPtr> ProtocolEntryFields() {
  return {
      NonNull("protocol", arrow::utf8()),
      NonNull("protocol_version", arrow::utf8()),
      NonNull("protocol_hash", arrow::utf8()),
      NonNull("deprecated", arrow::boolean()),
      NonNull("deprecation_message", arrow::utf8()),
      NonNull("features", Utf8List()),
  };
}

// build_service_description fills these by index, 0 for "name" up to 10 for "deprecation_message".
// A field inserted in the middle shifts each later index there.
std::vector<arrow::FieldPtr> MethodFields() {
  return {
      NonNull("name", arrow::utf8()),
      NonNull("method_type", arrow::utf8()),
      NonNull("has_return", arrow::boolean()),
      NonNull("has_header", arrow::boolean()),
      NonNull("stream_kind", arrow::utf8()),
      NonNull("params_schema_ipc", arrow::binary()),
      NonNull("result_schema_ipc", arrow::binary()),
      NonNull("header_schema_ipc", arrow::binary()),
      NonNull("idempotency", arrow::utf8()),
      NonNull("deprecated", arrow::boolean()),
      NonNull("deprecation_message", arrow::utf8()),
  };
}

arrow::DataTypePtr ListOfStruct(std::vector<arrow::FieldPtr> fields) {
  return arrow::list(arrow::field("item", arrow::struct_(std::move(fields)), true));
}

// For a dynamic method the view may point into `method`, so it must not outlive it. Unary methods
// give an empty text, and a dynamic method with no declared kind gives "unknown".
std::string_view StreamKindText(const server::MethodInfo& method) {
  switch (method.kind) {
    case server::MethodKind::kUnary: return "";
    case server::MethodKind::kProducer: return "producer";
    case server::MethodKind::kExchange: return "exchange";
    case server::MethodKind::kDynamic:
      return method.dynamic_stream_kind.empty() ? std::string_view("unknown")
                                                : std::string_view(method.dynamic_stream_kind);
  }
  return "";
}

// Makes a table entry that has real schemas but a handler that fails with ProtocolError whenever
// it is called, so the method can be listed and hashed like the others.
server::MethodInfo PlaceholderMethod(std::string name, arrow::SchemaPtr params) {
  // Built before `name` is moved into the method below, and copied into the lambda because the
  // handler outlives this call.
  const std::string message = "'" + std::string(kReflectionProtocol) + "." + name +
                              "' is served by the framework's own dispatcher, not from a "
                              "registered handler.";
  return server::MethodInfo::unary(
      std::move(name), std::move(params), reflection_result_schema(),
      [message](const server::Request&, const server::CallContext&) -> Result<arrow::RecordBatchPtr> {
        return errors::Fail("ProtocolError", message);
      });
}

// Builds one-row Utf8 / Boolean columns; failures come back as Arrow errors.
arrow::Result<arrow::ArrayPtr> Utf8Value(std::string_view text) {
  arrow::StringBuilder builder;
  ARROW_RETURN_NOT_OK(builder.Append(text));
  return builder.Finish();
}

arrow::Result<arrow::ArrayPtr> BoolValue(bool value) {
  arrow::BooleanBuilder builder;
  ARROW_RETURN_NOT_OK(builder.Append(value));
  return builder.Finish();
}

// One valid empty list of texts.
arrow::Result<void> AppendEmptyFeatures(arrow::ArrayBuilder* features) {
  // Starting a list without adding child values leaves it empty but not null, as the non-null
  // field demands.
  return static_cast<arrow::ListBuilder*>(features)->Append();
}

// The cast is unchecked here and in the two helpers below: the caller must pass the builder that
// matches the column's type.
arrow::Result<void> AppendText(arrow::ArrayBuilder* b, std::string_view text) {
  return static_cast<arrow::StringBuilder*>(b)->Append(text);
}
arrow::Result<void> AppendBinary(arrow::ArrayBuilder* b, const std::vector<uint8_t>& bytes) {
  // The bytes are viewed as characters without a copy. An empty vector becomes a zero-length
  // value, not a null.
  return static_cast<arrow::BinaryBuilder*>(b)->Append(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
arrow::Result<void> AppendBool(arrow::ArrayBuilder* b, bool v) {
  return static_cast<arrow::BooleanBuilder*>(b)->Append(v);
}

RpcError BuildError(std::string_view what, const arrow::Error& error) {
  return RpcError::WithMessage("ProtocolError",
                               "building " + std::string(what) + " batch: " + error.ToString());
}

}  // namespace

arrow::SchemaPtr describe_params_schema() {
  return arrow::schema({NonNull("protocol", arrow::utf8())});
}

// Both reflection methods answer with this one binary column, so their results share an outer
// schema whatever batch is packed inside.
arrow::SchemaPtr reflection_result_schema() {
  return arrow::schema({NonNull("result", arrow::binary())});
}

arrow::SchemaPtr protocol_list_schema() {
  return arrow::schema({
      NonNull("server_id", arrow::utf8()),
      NonNull("server_version", arrow::utf8()),
      NonNull("request_version", arrow::utf8()),
      NonNull("protocols", ListOfStruct(ProtocolEntryFields())),
  });
}

arrow::SchemaPtr service_description_schema() {
  std::vector<arrow::FieldPtr> fields = ProtocolEntryFields();
  fields.push_back(NonNull("methods", ListOfStruct(MethodFields())));
  return arrow::schema(std::move(fields));
}

// The table is built on the first call. C++ makes that initialisation thread-safe, and later calls
// return a reference to the same object.
const server::MethodTable& reflection_methods() {
  static const server::MethodTable table = [] {
    server::MethodTable methods;
    server::MethodInfo describe =
        PlaceholderMethod(std::string(kDescribeMethod), describe_params_schema())
            .with_doc("Return one protocol's full description.")
            .with_param_type("protocol", "str");
    server::MethodInfo list = PlaceholderMethod(std::string(kListProtocolsMethod), arrow::schema({}))
                                  .with_doc(
                                      "Return every protocol this server hosts, with versions "
                                      "and hashes.");
    methods.emplace(describe.name, std::move(describe));
    methods.emplace(list.name, std::move(list));
    return methods;
  }();
  return table;
}

std::vector<std::string> sorted_reflection_method_names() {
  return server::SortedMethodNames(reflection_methods());
}

// Reads row 0 and ignores later rows. A missing column, a wrong type, no rows or a null all give
// an empty string, so a caller cannot tell these from an empty name that was really sent.
std::string reflection_describe_argument(const arrow::RecordBatch& batch) {
  const arrow::ArrayPtr column = batch.GetColumnByName("protocol");
  // The order of the tests matters: the column must exist before its type is checked, and have a
  // row before that row is tested for null.
  if (!column || !arrow::StringArray::Is(*column) || column->length() < 1 || column->IsNull(0)) {
    return {};
  }
  return arrow::StringArray(*column).GetString(0);
}

// Produces one row whose "protocols" cell lists all entries in the order given; nothing is sorted
// here.
Result<arrow::RecordBatchPtr> build_protocol_list(std::string_view server_id,
                                                  std::string_view server_version,
                                                  std::string_view request_version,
                                                  const std::vector<ProtocolListEntry>& entries) {
  arrow::SchemaPtr schema = protocol_list_schema();
  // The ARROW_ macros return an Arrow error from the function around them. The lambda gives them
  // one with a fitting return type, and its error is converted once at the end.
  auto build = [&]() -> arrow::Result<arrow::RecordBatchPtr> {
    // Column 3 is "protocols". Creating the builder from the schema's own type keeps the nested
    // builders in step with the field lists.
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayBuilderPtr builder, arrow::MakeBuilder(schema->field(3)->type()));
    auto* list = static_cast<arrow::ListBuilder*>(builder.get());
    auto* item = list->value_builder_as<arrow::StructBuilder>();
    // Opens the single list before any entry is added, so the entries below belong to it. With no
    // entries the row still exists and holds an empty list.
    ARROW_RETURN_NOT_OK(list->Append());
    for (const ProtocolListEntry& entry : entries) {
      ARROW_RETURN_NOT_OK(AppendText(item->child(0), entry.protocol));
      ARROW_RETURN_NOT_OK(AppendText(item->child(1), entry.protocol_version));
      ARROW_RETURN_NOT_OK(AppendText(item->child(2), entry.protocol_hash));
      // Deprecation and features are filled with fixed values, as ProtocolListEntry is not
      // consulted for them.
      ARROW_RETURN_NOT_OK(AppendBool(item->child(3), false));
      ARROW_RETURN_NOT_OK(AppendText(item->child(4), ""));
      ARROW_RETURN_NOT_OK(AppendEmptyFeatures(item->child(5)));
      // Closes one struct. Each child must have received exactly one value first, or the child
      // columns would differ in length.
      ARROW_RETURN_NOT_OK(item->Append());
    }
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr protocols, list->Finish());
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr id, Utf8Value(server_id));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr version, Utf8Value(server_version));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr request, Utf8Value(request_version));
    return arrow::RecordBatch::Make(schema, 1, {id, version, request, protocols});
  };
  auto batch = build();
  if (!batch) return errors::Fail(BuildError("ProtocolList", batch.error()));
  return std::move(*batch);
}

// Produces one row: the protocol's own details plus a "methods" cell with one struct per method,
// sorted by name. It runs in two passes, first serialising the schemas and then building the
// batch, with `names` fixing the order for both.
Result<arrow::RecordBatchPtr> build_service_description(std::string_view protocol,
                                                        std::string_view protocol_version,
                                                        std::string_view protocol_hash,
                                                        const server::MethodTable& methods) {
  arrow::SchemaPtr schema = service_description_schema();
  const std::vector<std::string> names = server::SortedMethodNames(methods);

  // Schema bytes first: their errors are this operation's own, not build errors.
  struct MethodBytes {
    std::vector<uint8_t> params, result, header;
  };
  // Runs parallel to `names`: bytes[k] belongs to names[k], so each pass through the loop must add
  // exactly one element.
  std::vector<MethodBytes> bytes;
  bytes.reserve(names.size());
  for (const std::string& name : names) {
    const server::MethodInfo& method = methods.at(name);
    MethodBytes b;
    TAZU_ASSIGN_OR_RETURN(b.params, schema_to_ipc(*method.params_schema));
    // Must agree with `has_return` in the second pass, so that the flag and the bytes tell the
    // same story. When the test fails the bytes stay empty, and the reader gets a zero-length
    // value.
    if (method.kind == server::MethodKind::kUnary && method.result_schema->num_fields() > 0) {
      TAZU_ASSIGN_OR_RETURN(b.result, schema_to_ipc(*method.result_schema));
    }
    // The header is optional for each kind of method; without one its bytes stay empty.
    if (method.header_schema) {
      TAZU_ASSIGN_OR_RETURN(b.header, schema_to_ipc(*method.header_schema));
    }
    bytes.push_back(std::move(b));
  }

  auto build = [&]() -> arrow::Result<arrow::RecordBatchPtr> {
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayBuilderPtr builder, arrow::MakeBuilder(schema->field(6)->type()));
    auto* list = static_cast<arrow::ListBuilder*>(builder.get());
    auto* item = list->value_builder_as<arrow::StructBuilder>();
    ARROW_RETURN_NOT_OK(list->Append());
    for (size_t k = 0; k < names.size(); ++k) {
      const server::MethodInfo& method = methods.at(names[k]);
      const bool has_return = method.kind == server::MethodKind::kUnary &&
                              method.result_schema->num_fields() > 0;
      ARROW_RETURN_NOT_OK(AppendText(item->child(0), method.name));
      ARROW_RETURN_NOT_OK(AppendText(item->child(1), server::MethodTypeText(method.kind)));
      ARROW_RETURN_NOT_OK(AppendBool(item->child(2), has_return));
      ARROW_RETURN_NOT_OK(AppendBool(item->child(3), method.header_schema != nullptr));
      ARROW_RETURN_NOT_OK(AppendText(item->child(4), StreamKindText(method)));
      // Children 5 to 7 take the bytes prepared earlier, so a schema that cannot be serialised has
      // already ended the call before any builder exists.
      ARROW_RETURN_NOT_OK(AppendBinary(item->child(5), bytes[k].params));
      ARROW_RETURN_NOT_OK(AppendBinary(item->child(6), bytes[k].result));
      ARROW_RETURN_NOT_OK(AppendBinary(item->child(7), bytes[k].header));
      // Reported as "unknown" for every method, since no idempotency is read from MethodInfo here.
      ARROW_RETURN_NOT_OK(AppendText(item->child(8), "unknown"));
      ARROW_RETURN_NOT_OK(AppendBool(item->child(9), false));
      ARROW_RETURN_NOT_OK(AppendText(item->child(10), ""));
      ARROW_RETURN_NOT_OK(item->Append());
    }
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr methods_column, list->Finish());
    // At this level "features" is a column of its own and not a struct child, so it needs a
    // separate builder holding one empty list for the single row.
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayBuilderPtr features_builder,
                           arrow::MakeBuilder(schema->field(5)->type()));
    ARROW_RETURN_NOT_OK(AppendEmptyFeatures(features_builder.get()));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr features, features_builder->Finish());
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr name, Utf8Value(protocol));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr version, Utf8Value(protocol_version));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr hash, Utf8Value(protocol_hash));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr deprecated, BoolValue(false));
    ARROW_ASSIGN_OR_RETURN(arrow::ArrayPtr message, Utf8Value(""));
    // The columns must follow the schema's order, which puts `features` before `methods_column`
    // although it was finished after it.
    return arrow::RecordBatch::Make(
        schema, 1, {name, version, hash, deprecated, message, features, methods_column});
  };
  auto batch = build();
  if (!batch) return errors::Fail(BuildError("ServiceDescription", batch.error()));
  return std::move(*batch);
}

namespace {

// Common path for both public functions below; `batch` may be null when there is just a schema to
// write. The error text starts with the step that failed, and opening the writer is assumed unless
// the error names the batch or finish step.
Result<std::vector<uint8_t>> ToIpc(const arrow::Schema& schema, const arrow::RecordBatch* batch) {
  auto bytes = internal::IpcStreamBytes(schema, batch);
  if (bytes) return std::move(*bytes);
  const char* prefix = "opening IPC writer: ";
  if (bytes.error().step == internal::IpcStep::kWriteBatch) prefix = "writing batch: ";
  if (bytes.error().step == internal::IpcStep::kFinish) prefix = "finishing IPC stream: ";
  return errors::Fail(RpcError::WithMessage("ProtocolError", prefix + bytes.error().error.ToString()));
}

}  // namespace

// The stream's schema comes from the batch itself, so the two cannot disagree.
Result<std::vector<uint8_t>> batch_to_ipc(const arrow::RecordBatch& batch) {
  return ToIpc(*batch.schema(), &batch);
}

Result<std::vector<uint8_t>> schema_to_ipc(const arrow::Schema& schema) {
  return ToIpc(schema, nullptr);
}

// Keeps failures in wrapping the finished bytes distinct from those in building the inner batch,
// which BuildError words differently.
RpcError reflection_result_error(const arrow::Error& error) {
  return RpcError::WithMessage("ProtocolError", "building reflection result: " + error.ToString());
}

// Uses AttributeError, not the ProtocolError used elsewhere here, and names the replacement calls
// so that an older client's user learns what to call.
RpcError describe_retired() {
  return RpcError::WithMessage(
      "AttributeError",
      "'" + std::string(kRetiredDescribeMethod) + "' was retired. Introspection is now the '" +
          std::string(kReflectionProtocol) +
          "' protocol: call 'list_protocols' for what this server hosts, then 'describe' for one "
          "protocol's methods.");
}

}  // namespace tazu_rpc::reflection
