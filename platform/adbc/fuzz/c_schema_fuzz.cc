// Fuzz target: C schemas as drivers hand them to the manager. The input is a
// tree of schema nodes in pre-order, one line each: a depth digit, a flags
// digit, then the format string ("0" "2" "+s", "1" "2" "l", ...). Importing
// must fail cleanly or give a field that exports and imports back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_data.h"

namespace {

struct Node {
  std::string format;
  std::string name;
  int64_t flags = 0;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<ArrowSchema*> child_pointers;
  std::vector<std::unique_ptr<ArrowSchema>> child_schemas;
  std::unique_ptr<ArrowSchema> dictionary_schema;
  std::unique_ptr<Node> dictionary;
};

void Fill(Node* node, ArrowSchema* out) {
  for (auto& child : node->children) {
    auto schema = std::make_unique<ArrowSchema>();
    Fill(child.get(), schema.get());
    node->child_pointers.push_back(schema.get());
    node->child_schemas.push_back(std::move(schema));
  }
  if (node->dictionary) {
    node->dictionary_schema = std::make_unique<ArrowSchema>();
    Fill(node->dictionary.get(), node->dictionary_schema.get());
  }
  out->format = node->format.c_str();
  out->name = node->name.c_str();
  out->metadata = nullptr;
  out->flags = node->flags;
  out->n_children = static_cast<int64_t>(node->child_pointers.size());
  out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = node->dictionary_schema.get();
  out->private_data = node;
  // Memory belongs to the tree; release only marks the struct released.
  out->release = [](ArrowSchema* s) { s->release = nullptr; };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<Node> root;
  std::vector<Node*> path;  // path[d] = last node at depth d
  int count = 0;
  while (!text.empty() && count < 256) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() < 2 || line[0] < '0' || line[0] > '9') continue;
    size_t depth = static_cast<size_t>(line[0] - '0');
    auto node = std::make_unique<Node>();
    node->flags = (line[1] - '0') & 7;
    node->format = std::string(line.substr(2));
    node->name = "n" + std::to_string(count++);
    Node* raw = node.get();
    if (depth == 0 || root == nullptr) {
      if (root != nullptr) break;
      root = std::move(node);
      path.assign(1, raw);
      continue;
    }
    if (depth > path.size()) depth = path.size();
    Node* parent = path[depth - 1];
    // A format starting with '#' becomes the parent's dictionary.
    if (!raw->format.empty() && raw->format[0] == '#' && !parent->dictionary) {
      raw->format.erase(0, 1);
      parent->dictionary = std::move(node);
    } else {
      parent->children.push_back(std::move(node));
    }
    path.resize(depth);
    path.push_back(raw);
  }
  if (root == nullptr) return 0;
  ArrowSchema schema;
  Fill(root.get(), &schema);
  auto field = arrow::ImportField(&schema);
  if (schema.release != nullptr) std::abort();  // import always takes over
  if (!field) {
    if (field.error().kind() != arrow::ErrorKind::kCDataInterface) std::abort();
    return 0;
  }
  ArrowSchema again;
  if (!arrow::ExportField(**field, &again)) std::abort();
  auto round_trip = arrow::ImportField(&again);
  if (!round_trip || !(*round_trip)->Equals(**field, true)) std::abort();
  return 0;
}
