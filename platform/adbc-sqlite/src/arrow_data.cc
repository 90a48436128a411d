/*
 * Implements builders that fill Arrow column buffers row by row, and the export of finished
 * buffers and schema descriptions as C structs. MakeBuilder mirrors a Field tree as a tree of
 * builders; once rows are appended, Finish moves the buffers of the whole tree into ArrayData
 * nodes, and ExportArray hands these to the consumer behind a release callback. Each exported node
 * keeps what it points to in a heap object reached through private_data. For a list or struct row
 * the children are filled before the parent closes it; for a union the type id comes first.
 */
#include "arrow_data.h"

#include <limits>
#include <stdexcept>

namespace adbc_sqlite {
namespace {

// Private data of one exported ArrowArray node. The node owns its buffers;
// its children are exported into `child_structs` and released, when the
// consumer did not move them out, together with the parent.
struct ExportedArray {
  std::unique_ptr<ArrayData> data;
  std::vector<const void*> buffer_ptrs;
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> child_ptrs;
};

void ReleaseExportedArray(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ExportedArray*>(array->private_data);
  // Children go first because their structs live inside priv. One that the consumer moved out has
  // a null release and is skipped.
  for (ArrowArray& child : priv->child_structs) {
    if (child.release != nullptr) child.release(&child);
  }
  delete priv;
  array->release = nullptr;
  array->private_data = nullptr;
}

struct ExportedSchema {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> child_ptrs;
};

void ReleaseExportedSchema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<ExportedSchema*>(schema->private_data);
  for (ArrowSchema& child : priv->child_structs) {
    if (child.release != nullptr) child.release(&child);
  }
  delete priv;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

}  // namespace

void ExportArray(std::unique_ptr<ArrayData> data, ArrowArray* out) {
  auto priv = std::make_unique<ExportedArray>();
  priv->buffer_ptrs.reserve(data->buffers.size());
  for (ByteBuffer& b : data->buffers) {
    // A column without nulls has no bitmap, but its slot stays in place as a null pointer.
    priv->buffer_ptrs.push_back(b.allocated() ? b.data() : nullptr);
  }
  const size_t n_children = data->children.size();
  // Sized once and not grown afterwards, because child_ptrs holds the addresses of these elements.
  priv->child_structs.resize(n_children);
  priv->child_ptrs.resize(n_children);
  for (size_t i = 0; i < n_children; ++i) {
    priv->child_structs[i].release = nullptr;
  }
  for (size_t i = 0; i < n_children; ++i) {
    ExportArray(std::move(data->children[i]), &priv->child_structs[i]);
    priv->child_ptrs[i] = &priv->child_structs[i];
  }
  // Nothing from here on allocates, so an exception thrown above leaves out unwritten.
  out->length = data->length;
  out->null_count = data->null_count;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffer_ptrs.size());
  out->n_children = static_cast<int64_t>(n_children);
  out->buffers = priv->buffer_ptrs.empty() ? nullptr : priv->buffer_ptrs.data();
  out->children = n_children == 0 ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  // Moving the unique_ptr leaves the buffers where they are, so the pointers collected above stay
  // valid.
  priv->data = std::move(data);
  out->private_data = priv.release();
  out->release = ReleaseExportedArray;
}

void ExportSchema(const Field& field, ArrowSchema* out) {
  auto priv = std::make_unique<ExportedSchema>();
  priv->format = field.format;
  priv->name = field.name;
  const size_t n = field.children.size();
  priv->child_structs.resize(n);
  priv->child_ptrs.resize(n);
  for (size_t i = 0; i < n; ++i) priv->child_structs[i].release = nullptr;
  for (size_t i = 0; i < n; ++i) {
    ExportSchema(field.children[i], &priv->child_structs[i]);
    priv->child_ptrs[i] = &priv->child_structs[i];
  }
  // These point into strings owned by priv, so they last until release, whatever happens to field.
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  out->n_children = static_cast<int64_t>(n);
  out->children = n == 0 ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->private_data = priv.release();
  out->release = ReleaseExportedSchema;
}

// ---------------------------------------------------------------------------

void StringBuilder::Append(std::string_view s) {
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  // Offsets are int32. The test comes before the row is added, so a throw leaves the row count
  // unchanged: 2147483640 bytes plus 8 would make 2147483648, one over the limit.
  if (data_.size() + s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("string column exceeds 2 GiB");
  }
  validity_.AppendValid();
  data_.Append(s.data(), s.size());
  // Each row adds its end offset: "ab", null, "c" give 0, 2, 2, 3.
  offsets_.AppendValue<int32_t>(static_cast<int32_t>(data_.size()));
}

void StringBuilder::AppendNull() {
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  validity_.AppendNull();
  offsets_.AppendValue<int32_t>(static_cast<int32_t>(data_.size()));
}

std::unique_ptr<ArrayData> StringBuilder::Finish() {
  // Even zero rows need the one leading offset.
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  auto out = std::make_unique<ArrayData>();
  // Both counts are read before Take(), which resets them.
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  // With only nulls or empty strings no byte was written, yet the data buffer must not be null.
  data_.EnsureAllocated();
  out->buffers.push_back(validity_.Take());
  out->buffers.push_back(std::move(offsets_));
  out->buffers.push_back(std::move(data_));
  offsets_ = ByteBuffer();
  data_ = ByteBuffer();
  return out;
}

void BoolBuilder::Append(bool v) {
  // Taken before AppendValid raises the length. A new zero byte is due at every eighth row; row 10
  // is bit 2 of byte 1.
  int64_t i = validity_.length();
  if (static_cast<size_t>(i / 8) >= bits_.size()) bits_.AppendValue<uint8_t>(0);
  if (v) bits_.data()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  validity_.AppendValid();
}

void BoolBuilder::AppendNull() {
  int64_t i = validity_.length();
  if (static_cast<size_t>(i / 8) >= bits_.size()) bits_.AppendValue<uint8_t>(0);
  validity_.AppendNull();
}

std::unique_ptr<ArrayData> BoolBuilder::Finish() {
  auto out = std::make_unique<ArrayData>();
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  bits_.EnsureAllocated();
  out->buffers.push_back(validity_.Take());
  out->buffers.push_back(std::move(bits_));
  bits_ = ByteBuffer();
  return out;
}

// Ends the current list at the child's present length: three items, then Close twice, give offsets
// 0, 3, 3, the second list being empty.
void ListBuilder::Close() {
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  validity_.AppendValid();
  offsets_.AppendValue<int32_t>(static_cast<int32_t>(child_->length()));
}

void ListBuilder::AppendNull() {
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  // Items added to the child since the last Close would fall inside this null list, so none may be
  // pending.
  validity_.AppendNull();
  offsets_.AppendValue<int32_t>(static_cast<int32_t>(child_->length()));
}

std::unique_ptr<ArrayData> ListBuilder::Finish() {
  if (offsets_.size() == 0) offsets_.AppendValue<int32_t>(0);
  auto out = std::make_unique<ArrayData>();
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  out->buffers.push_back(validity_.Take());
  out->buffers.push_back(std::move(offsets_));
  offsets_ = ByteBuffer();
  out->children.push_back(child_->Finish());
  return out;
}

void StructBuilder::AppendNull() {
  validity_.AppendNull();
  // Children must stay as long as the struct, so a null row takes a slot in each.
  for (auto& c : children_) c->AppendNull();
}

std::unique_ptr<ArrayData> StructBuilder::Finish() {
  auto out = std::make_unique<ArrayData>();
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  out->buffers.push_back(validity_.Take());
  for (auto& c : children_) out->children.push_back(c->Finish());
  return out;
}

// The type_id doubles as the child's index. The offset is the child's length before its value is
// added, so this call comes first: ids 0, 1, 0 give offsets 0, 0, 1.
void DenseUnionBuilder::Append(int8_t type_id) {
  type_ids_.AppendValue<int8_t>(type_id);
  offsets_.AppendValue<int32_t>(static_cast<int32_t>(children_[type_id]->length()));
  ++length_;
}

void DenseUnionBuilder::AppendNull() {
  Append(0);
  children_[0]->AppendNull();
}

std::unique_ptr<ArrayData> DenseUnionBuilder::Finish() {
  auto out = std::make_unique<ArrayData>();
  out->length = length_;
  out->null_count = 0;
  type_ids_.EnsureAllocated();
  offsets_.EnsureAllocated();
  out->buffers.push_back(std::move(type_ids_));
  out->buffers.push_back(std::move(offsets_));
  type_ids_ = ByteBuffer();
  offsets_ = ByteBuffer();
  length_ = 0;
  for (auto& c : children_) out->children.push_back(c->Finish());
  return out;
}

std::unique_ptr<Builder> MakeBuilder(const Field& field) {
  const std::string& f = field.format;
  if (f == "u") return std::make_unique<StringBuilder>();
  if (f == "b") return std::make_unique<BoolBuilder>();
  if (f == "c") return std::make_unique<FixedBuilder<int8_t>>();
  if (f == "s") return std::make_unique<FixedBuilder<int16_t>>();
  if (f == "i") return std::make_unique<FixedBuilder<int32_t>>();
  if (f == "I") return std::make_unique<FixedBuilder<uint32_t>>();
  if (f == "l") return std::make_unique<FixedBuilder<int64_t>>();
  // A map has the layout of a list whose items are key-value structs, so one builder serves both.
  if (f == "+l" || f == "+m") {
    if (field.children.size() != 1) return nullptr;
    auto child = MakeBuilder(field.children[0]);
    if (!child) return nullptr;
    return std::make_unique<ListBuilder>(std::move(child));
  }
  // The ids after "+ud:" are not read here; they have to be 0, 1, 2 and so on in child order, as
  // Append uses the id as an index.
  if (f == "+s" || f.starts_with("+ud:")) {
    std::vector<std::unique_ptr<Builder>> children;
    for (const Field& c : field.children) {
      auto b = MakeBuilder(c);
      if (!b) return nullptr;
      children.push_back(std::move(b));
    }
    if (f == "+s") return std::make_unique<StructBuilder>(std::move(children));
    return std::make_unique<DenseUnionBuilder>(std::move(children));
  }
  return nullptr;
}

}  // namespace adbc_sqlite
