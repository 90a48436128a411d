/*
 * Compares Arrow schemas, metadata included, and uses that to admit at most one data batch per
 * collector, whose schema must match the declared output. Accepted batches join the collector's
 * item list in call order.
 */
#include "tazu_rpc/stream/output_collector.h"

#include <string>

namespace tazu_rpc::stream {
namespace {

// A null metadata pointer and an empty map count as equal.
bool SameMetadata(const arrow::KeyValueMetadataPtr& a, const arrow::KeyValueMetadataPtr& b) {
  const bool a_empty = !a || a->empty();
  const bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return a->Equals(*b);
}

}  // namespace

bool SameSchema(const arrow::SchemaPtr& a, const arrow::SchemaPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->num_fields() != b->num_fields()) return false;
  // Fields are matched by position, so the same fields in another order are a different schema.
  for (int i = 0; i < a->num_fields(); ++i) {
    const arrow::FieldPtr& fa = a->field(i);
    const arrow::FieldPtr& fb = b->field(i);
    if (fa != fb && !fa->Equals(*fb, true)) return false;
  }
  return SameMetadata(a->metadata(), b->metadata());
}

Result<void> OutputCollector::emit(arrow::RecordBatchPtr batch) {
  if (data_emitted_) {
    return errors::Fail("ProtocolError", "only one data batch may be emitted per stream turn");
  }
  if (!batch) return errors::Fail("RuntimeError", "emit(): no batch");
  if (!SameSchema(batch->schema(), output_schema_)) {
    auto fields = [](const arrow::SchemaPtr& schema) {
      return schema ? schema->FieldsToString() : std::string("[]");
    };
    return errors::Fail(RpcError::WithMessage(
        "RuntimeError", "emit(): schema mismatch \u2014 expected " + fields(output_schema_) +
                            ", got " + fields(batch->schema())));
  }
  items_.emplace_back(EmittedBatch{std::move(batch), std::nullopt});
  // Set only on success: a null or mismatched batch leaves the collector open for another emit.
  data_emitted_ = true;
  return {};
}

}  // namespace tazu_rpc::stream
