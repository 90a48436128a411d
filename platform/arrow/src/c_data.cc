/*
 * Converts types, arrays and record batches to and from the plain C structs of the Arrow C data
 * and stream interfaces. Export walks a tree recursively and hangs on each C struct a heap object
 * that owns the strings, pointer lists and child structs it points to, until the release callback
 * deletes it. Import first parses format strings into types, since a C array does not describe
 * itself, then checks the array's counts and pointers against that type and wraps its buffers
 * without copying. Buffers from one imported tree share one owner, whose deleter calls the
 * producer's release callback. Streams repeat this batch by batch and report failures as an
 * integer code plus a message.
 */
#include "arrow/c_data.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "arrow/bit_util.h"

namespace arrow {

namespace {

// Stand-in for buffers that a consumer may dereference even when they hold
// nothing (the offsets of an empty binary array, the data of an array of
// empty strings): a zero-filled block, never written.
alignas(64) const uint8_t kZeros[64] = {};

// Bounds the recursion of both ParseNode and ImportNode. The root counts as depth 0, so a node at
// depth 64 is still accepted and one at depth 65 is an error instead of more stack use.
constexpr int kMaxImportDepth = 64;

// --- Format strings ---------------------------------------------------------------

char UnitChar(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond: return 's';
    case TimeUnit::kMilli: return 'm';
    case TimeUnit::kMicro: return 'u';
    case TimeUnit::kNano: return 'n';
  }
  return 's';
}

// Ids are joined in child order, so ids 0 and 5 give "0,5". A union without children gives no text
// at all, which leaves the format ending at its colon; ParseFormat accepts that as zero ids.
std::string UnionIds(const DataType& type) {
  std::string ids;
  for (size_t i = 0; i < type.type_ids().size(); ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(type.type_ids()[i]);
  }
  return ids;
}

// Inverse of ParseFormat for a single node. Nested types yield just their own tag here, because
// ExportNode describes the children in separate child schemas.
Result<std::string> FormatOf(const DataType& type) {
  switch (type.id()) {
    case TypeId::kNull: return "n";
    case TypeId::kBoolean: return "b";
    case TypeId::kInt8: return "c";
    case TypeId::kUInt8: return "C";
    case TypeId::kInt16: return "s";
    case TypeId::kUInt16: return "S";
    case TypeId::kInt32: return "i";
    case TypeId::kUInt32: return "I";
    case TypeId::kInt64: return "l";
    case TypeId::kUInt64: return "L";
    case TypeId::kFloat16: return "e";
    case TypeId::kFloat32: return "f";
    case TypeId::kFloat64: return "g";
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256: {
      std::string format = "d:" + std::to_string(type.precision()) + "," + std::to_string(type.scale());
      // A width of 128 is the default and is left out: precision 10 and scale 2 give "d:10,2" for
      // decimal128 but "d:10,2,256" for decimal256.
      if (type.id() != TypeId::kDecimal128) format += "," + std::to_string(type.byte_width() * 8);
      return format;
    }
    case TypeId::kDate32: return "tdD";
    case TypeId::kDate64: return "tdm";
    case TypeId::kTime32:
    case TypeId::kTime64: return std::string("tt") + UnitChar(type.unit());
    case TypeId::kTimestamp:
      // The colon is written even without a time zone, as in "tsu:", because ParseFormat looks for
      // it at index 3 and reads nothing after it as no zone.
      return std::string("ts") + UnitChar(type.unit()) + ":" + type.timezone().value_or("");
    case TypeId::kDuration: return std::string("tD") + UnitChar(type.unit());
    case TypeId::kIntervalYearMonth: return "tiM";
    case TypeId::kIntervalDayTime: return "tiD";
    case TypeId::kIntervalMonthDayNano: return "tin";
    case TypeId::kBinary: return "z";
    case TypeId::kLargeBinary: return "Z";
    case TypeId::kBinaryView: return "vz";
    case TypeId::kFixedSizeBinary: return "w:" + std::to_string(type.byte_width());
    case TypeId::kUtf8: return "u";
    case TypeId::kLargeUtf8: return "U";
    case TypeId::kUtf8View: return "vu";
    case TypeId::kList: return "+l";
    case TypeId::kLargeList: return "+L";
    case TypeId::kListView: return "+vl";
    case TypeId::kLargeListView: return "+vL";
    case TypeId::kFixedSizeList: return "+w:" + std::to_string(type.list_size());
    case TypeId::kStruct: return "+s";
    case TypeId::kSparseUnion: return "+us:" + UnionIds(type);
    case TypeId::kDenseUnion: return "+ud:" + UnionIds(type);
    case TypeId::kMap: return "+m";
    case TypeId::kRunEndEncoded: return "+r";
    // A dictionary type is described by its index type; the value type travels in the schema's
    // dictionary member, whose presence is what tells the two cases apart on import.
    case TypeId::kDictionary: return FormatOf(*type.index_type());
  }
  return Fail(Error::CData(std::string("cannot export type ") + TypeIdName(type.id())));
}

// Metadata: int32 count, then per pair int32 length + key, int32 length + value.
std::string EncodeMetadata(const KeyValueMetadata* metadata) {
  // Null and empty metadata both end as an empty string, which ExportNode turns into a null
  // pointer rather than a block with a count of zero.
  if (metadata == nullptr || metadata->empty()) return {};
  std::string out;
  // Copies the integer's bytes as they lie in memory, so lengths are in native byte order, as the
  // C interface requires. One pair "a" and "bc" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
  auto put = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  put(static_cast<int32_t>(metadata->size()));
  for (const auto& [key, value] : metadata->pairs()) {
    put(static_cast<int32_t>(key.size()));
    out += key;
    put(static_cast<int32_t>(value.size()));
    out += value;
  }
  return out;
}

// The block carries no total size, so the pointer must be null or lead to a complete block in the
// layout EncodeMetadata writes. Keys and values are copied out, so the result does not depend on
// the C schema staying alive.
Result<KeyValueMetadataPtr> DecodeMetadata(const char* metadata) {
  if (metadata == nullptr) return KeyValueMetadataPtr();
  const char* p = metadata;
  auto get = [&p]() {
    int32_t v;
    // Strings are not padded, so an integer may start at an odd address; after the count, a key
    // length and a one-byte key, the value length starts at byte 9. memcpy reads it without an
    // alignment requirement.
    std::memcpy(&v, p, sizeof(v));
    p += sizeof(v);
    return v;
  };
  int32_t count = get();
  if (count < 0) return Fail(Error::CData("metadata has a negative pair count"));
  std::vector<KeyValueMetadata::Pair> pairs;
  for (int32_t i = 0; i < count; ++i) {
    int32_t key_length = get();
    if (key_length < 0) return Fail(Error::CData("metadata key has a negative length"));
    std::string key(p, static_cast<size_t>(key_length));
    p += key_length;
    int32_t value_length = get();
    if (value_length < 0) return Fail(Error::CData("metadata value has a negative length"));
    std::string value(p, static_cast<size_t>(value_length));
    p += value_length;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // A count of zero gives the same null result as a missing block, so callers see one form of "no
  // metadata".
  if (pairs.empty()) return KeyValueMetadataPtr();
  return key_value_metadata(std::move(pairs));
}

// --- Schema export ----------------------------------------------------------------

struct SchemaExport {
  // The exported struct points straight into these members, so they must not change once
  // ExportNode has filled it in.
  std::string format;
  std::string name;
  std::string metadata;
  // Owns the child structs, while the vector of raw pointers below is the array handed to the
  // consumer. Holding them by unique_ptr keeps their addresses fixed while both vectors grow.
  std::vector<std::unique_ptr<ArrowSchema>> child_storage;
  std::vector<ArrowSchema*> children;
  std::unique_ptr<ArrowSchema> dictionary;
};

// Release callback of exported schemas. A consumer may have moved a child out and set its release
// to null, so children and dictionary are checked before they are released.
void ReleaseExportedSchema(ArrowSchema* schema) {
  auto* priv = static_cast<SchemaExport*>(schema->private_data);
  for (ArrowSchema* child : priv->children)
    if (child->release != nullptr) child->release(child);
  if (priv->dictionary && priv->dictionary->release != nullptr)
    priv->dictionary->release(priv->dictionary.get());
  // Comes after the children are released, because their structs live inside this object and their
  // callbacks still read them.
  delete priv;
  // A null release pointer is how the C interface marks a struct as released.
  schema->release = nullptr;
}

// Fills out only after the steps that can fail have succeeded. On an error out is untouched, and
// the caller has nothing to release for it.
Result<void> ExportNode(const std::string& name, const DataType& type, bool nullable,
                        const KeyValueMetadata* metadata, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaExport>();
  priv->name = name;
  priv->metadata = EncodeMetadata(metadata);
  int64_t flags = nullable ? ARROW_FLAG_NULLABLE : 0;
  ARROW_ASSIGN_OR_RETURN(priv->format, FormatOf(type));
  if (type.id() == TypeId::kDictionary) {
    if (type.ordered()) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    auto dictionary = std::make_unique<ArrowSchema>();
    // The values are exported as an unnamed, nullable node without metadata. No children have been
    // exported in this branch, so an early return leaves nothing to release.
    ARROW_RETURN_NOT_OK(ExportNode("", *type.value_type(), true, nullptr, dictionary.get()));
    priv->dictionary = std::move(dictionary);
  } else {
    if (type.id() == TypeId::kMap && type.keys_sorted()) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
    for (const auto& child : type.fields()) {
      auto exported = std::make_unique<ArrowSchema>();
      auto ok = ExportNode(child->name(), *child->type(), child->nullable(),
                           child->metadata().get(), exported.get());
      if (!ok) {
        // Destroying child_storage would free the child structs but not the private objects behind
        // them, so the children finished so far are released by hand before returning.
        for (ArrowSchema* done : priv->children) done->release(done);
        if (priv->dictionary) priv->dictionary->release(priv->dictionary.get());
        return ok;
      }
      priv->children.push_back(exported.get());
      priv->child_storage.push_back(std::move(exported));
    }
  }
  // These pointers lead into the heap object, not into locals, and so stay valid until the release
  // callback runs.
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary.get();
  out->release = &ReleaseExportedSchema;
  // Ownership passes to the C struct here. It has to be the last use of priv, because release()
  // leaves the unique_ptr null.
  out->private_data = priv.release();
  return Ok();
}

// --- Array export -----------------------------------------------------------------

struct ArrayExport {
  ArrayDataPtr data;  // keeps every buffer alive
  // The pointer list handed to the consumer. For view arrays it has one entry more than the data:
  // a last one that points to variadic_sizes.
  std::vector<const void*> buffers;
  // Byte sizes of a view array's data buffers. The buffer list stores this vector's address, so it
  // must be complete before that entry is added.
  std::vector<int64_t> variadic_sizes;
  std::vector<std::unique_ptr<ArrowArray>> child_storage;
  std::vector<ArrowArray*> children;
  std::unique_ptr<ArrowArray> dictionary;
};

// Deleting the private object drops its reference to the array data. Children hold references of
// their own, so a child that the consumer moved out stays usable after its parent is released.
void ReleaseExportedArray(ArrowArray* array) {
  auto* priv = static_cast<ArrayExport*>(array->private_data);
  for (ArrowArray* child : priv->children)
    if (child->release != nullptr) child->release(child);
  if (priv->dictionary && priv->dictionary->release != nullptr)
    priv->dictionary->release(priv->dictionary.get());
  delete priv;
  array->release = nullptr;
}

// Tells whether buffer 0 is a validity bitmap. Null and run-end encoded arrays have none, and the
// first buffer of a union holds type ids instead.
bool HasValidity(TypeId id) {
  return id != TypeId::kNull && id != TypeId::kSparseUnion && id != TypeId::kDenseUnion &&
         id != TypeId::kRunEndEncoded;
}

bool IsView(TypeId id) { return id == TypeId::kBinaryView || id == TypeId::kUtf8View; }

// Shares the buffers instead of copying them, and, like ExportNode, writes to out only once
// nothing can fail any more.
Result<void> ExportArrayNode(const ArrayDataPtr& data, ArrowArray* out) {
  if (data == nullptr || data->type == nullptr) return Fail(Error::CData("array data is null"));
  auto priv = std::make_unique<ArrayExport>();
  priv->data = data;
  const TypeId id = data->type->id();
  // A dictionary array stores indices, so its buffers follow the layout of the index type. The
  // same substitution is made in ImportNode.
  const TypeId layout_id = id == TypeId::kDictionary ? data->type->index_type()->id() : id;
  size_t layout = static_cast<size_t>(LayoutBufferCount(layout_id));
  // Absent buffers become null entries, and a list shorter than the layout is padded, because
  // consumers check n_buffers against the type.
  for (const auto& buffer : data->buffers)
    priv->buffers.push_back(buffer ? buffer->data() : nullptr);
  while (priv->buffers.size() < layout) priv->buffers.push_back(nullptr);
  // Slots before the offset count too: an array with offset 3 and length 0 is not empty in this
  // sense, since its buffers still have to cover three slots.
  bool empty = data->offset + data->length == 0;
  for (size_t i = 0; i < priv->buffers.size(); ++i) {
    bool validity = i == 0 && HasValidity(layout_id);
    // A null validity bitmap is legal and means "no nulls", so it is passed on as null rather than
    // replaced by zeros, which would mark the slots as null.
    if (priv->buffers[i] != nullptr || validity) continue;
    // The data buffer may be missing even when the array has slots: three empty strings have
    // offsets 0, 0, 0, 0 and no bytes at all.
    bool binary_data = i == 2 && (layout_id == TypeId::kBinary || layout_id == TypeId::kUtf8 ||
                                  layout_id == TypeId::kLargeBinary || layout_id == TypeId::kLargeUtf8);
    if (empty || binary_data || (IsView(layout_id) && i >= 2)) priv->buffers[i] = kZeros;
  }
  if (IsView(layout_id)) {
    // The C struct gives no buffer sizes, so view arrays append them as an extra int64 buffer.
    // With validity, views and data buffers of 100 and 40 bytes, five buffers are exported and the
    // last one points to 100, 40.
    for (size_t i = 2; i < data->buffers.size(); ++i)
      priv->variadic_sizes.push_back(data->buffers[i] ? data->buffers[i]->size() : 0);
    priv->buffers.push_back(priv->variadic_sizes.empty()
                                ? static_cast<const void*>(kZeros)
                                : static_cast<const void*>(priv->variadic_sizes.data()));
  }
  // The unique_ptrs free just the structs, so children and dictionary that are already exported
  // need their release callbacks run on each failure path below.
  auto cleanup = [&] {
    for (ArrowArray* done : priv->children) done->release(done);
    if (priv->dictionary) priv->dictionary->release(priv->dictionary.get());
  };
  // Children are exported with their own offset and length. The parent's offset is not applied to
  // them; it is passed on in out->offset for the consumer to apply.
  for (const auto& child : data->children) {
    auto exported = std::make_unique<ArrowArray>();
    if (auto ok = ExportArrayNode(child, exported.get()); !ok) {
      cleanup();
      return ok;
    }
    priv->children.push_back(exported.get());
    priv->child_storage.push_back(std::move(exported));
  }
  if (data->dictionary != nullptr) {
    auto exported = std::make_unique<ArrowArray>();
    if (auto ok = ExportArrayNode(data->dictionary, exported.get()); !ok) {
      cleanup();
      return ok;
    }
    priv->dictionary = std::move(exported);
  }
  // From here on nothing can fail, and the pointers stored lead into the private object that the
  // struct takes over at the end.
  out->length = data->length;
  out->null_count = data->null_count;
  out->offset = data->offset;
  out->n_buffers = static_cast<int64_t>(priv->buffers.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->buffers.empty() ? nullptr : priv->buffers.data();
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary.get();
  out->release = &ReleaseExportedArray;
  out->private_data = priv.release();
  return Ok();
}

// The C interface has no batch struct, so a batch travels as a struct array with one child per
// column. It has no validity bitmap, no nulls and offset 0; a column's own offset stays in its
// child data. ImportRecordBatch does the reverse.
ArrayDataPtr BatchAsStruct(const RecordBatch& batch) {
  std::vector<ArrayDataPtr> children;
  for (const auto& column : batch.columns()) children.push_back(column->data());
  return ArrayData::Make(struct_(batch.schema()->fields()), batch.num_rows(), {nullptr}, 0, 0,
                         std::move(children));
}

// --- Stream export ----------------------------------------------------------------

struct StreamExport {
  // State behind one exported stream, created by ExportRecordBatchStream and deleted by the
  // stream's release callback.
  SchemaPtr schema;
  RecordBatchSource source;
  bool finished = false;
  // Stays set after the first failure in get_next, which then returns the same code on later calls
  // without asking the source again.
  int error_code = 0;
  std::string last_error;
};

int StreamFail(StreamExport* priv, int code, std::string message) {
  priv->error_code = code;
  priv->last_error = std::move(message);
  return code;
}

// Exports a fresh schema per call, so a consumer may ask more than once. A failure stores a
// message but leaves error_code alone, so it does not stop get_next.
int ExportedStreamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* priv = static_cast<StreamExport*>(stream->private_data);
  if (auto ok = ExportSchema(*priv->schema, out); !ok) {
    priv->last_error = ok.error().ToString();
    return EINVAL;
  }
  return 0;
}

int ExportedStreamGetNext(ArrowArrayStream* stream, ArrowArray* out) {
  auto* priv = static_cast<StreamExport*>(stream->private_data);
  if (priv->error_code != 0) return priv->error_code;
  if (priv->finished) {
    // Success with a null release pointer is how the stream interface signals the end.
    out->release = nullptr;
    return 0;
  }
  // The caller may be C code, which an exception must not unwind through, so whatever the source
  // throws is turned into an Error inside this lambda.
  Result<RecordBatchPtr> next = [&]() -> Result<RecordBatchPtr> {
    try {
      return priv->source();
    } catch (const std::exception& e) {
      return Fail(Error::CData(std::string("stream source failed: ") + e.what()));
    } catch (...) {
      return Fail(Error::CData("stream source failed"));
    }
  }();
  if (!next) return StreamFail(priv, EIO, next.error().ToString());
  if (*next == nullptr) {
    priv->finished = true;
    // Drops the source, and with it whatever it captured, as soon as it is exhausted instead of at
    // release. The finished flag keeps later calls from invoking the empty source.
    priv->source = nullptr;
    out->release = nullptr;
    return 0;
  }
  // The consumer reads the batches by the schema it got from get_schema, so a batch with other
  // fields would have its buffers read as the wrong types.
  if (!(*next)->schema()->Equals(*priv->schema, false))
    return StreamFail(priv, EINVAL,
                      Error::CData("batch schema " + (*next)->schema()->FieldsToString() +
                                   " differs from the stream schema " + priv->schema->FieldsToString())
                          .ToString());
  if (auto ok = ExportRecordBatch(**next, out); !ok)
    return StreamFail(priv, EINVAL, ok.error().ToString());
  return 0;
}

// The returned pointer leads into the stream's state: it holds until the next failure replaces the
// message or the stream is released. Null means that no message has been stored.
const char* ExportedStreamGetLastError(ArrowArrayStream* stream) {
  auto* priv = static_cast<StreamExport*>(stream->private_data);
  return priv->last_error.empty() ? nullptr : priv->last_error.c_str();
}

// Batches already handed out keep their own references to their data, so they outlive the stream.
void ReleaseExportedStream(ArrowArrayStream* stream) {
  delete static_cast<StreamExport*>(stream->private_data);
  stream->release = nullptr;
}

// --- Format parsing (import) ------------------------------------------------------

std::unexpected<Error> BadFormat(std::string_view format, std::string_view why = "") {
  std::string message = "invalid format string \"" + std::string(format) + "\"";
  if (!why.empty()) message += ": " + std::string(why);
  return Fail(Error::CData(message));
}

// Accepts a value only if the whole text is consumed: "-3" gives -3, while "12x", "+12", " 12", an
// empty text and numbers beyond int64 give no value.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1,,2" gives three parts and an empty text gives one empty part, which
// ParseInt then refuses. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

std::optional<TimeUnit> UnitOf(char c) {
  switch (c) {
    case 's': return TimeUnit::kSecond;
    case 'm': return TimeUnit::kMilli;
    case 'u': return TimeUnit::kMicro;
    case 'n': return TimeUnit::kNano;
    default: return std::nullopt;
  }
}

// Declared ahead because the parser is mutually recursive: ParseNode calls ParseFormat, which
// calls ParseChildren, which calls ParseNode for the next level.
Result<FieldPtr> ParseNode(const ArrowSchema* schema, int depth);

// Relies on ParseNode having checked the child count and the child pointers of this schema.
Result<std::vector<FieldPtr>> ParseChildren(const ArrowSchema* schema, int depth) {
  std::vector<FieldPtr> fields;
  for (int64_t i = 0; i < schema->n_children; ++i) {
    ARROW_ASSIGN_OR_RETURN(FieldPtr child, ParseNode(schema->children[i], depth + 1));
    fields.push_back(std::move(child));
  }
  return fields;
}

Result<void> ExpectChildren(const ArrowSchema* schema, int64_t count) {
  if (schema->n_children != count)
    return Fail(Error::CData("format \"" + std::string(schema->format) + "\" expects " +
                             std::to_string(count) + " children, schema has " +
                             std::to_string(schema->n_children)));
  return Ok();
}

// The type of a format string, without dictionary encoding.
Result<DataTypePtr> ParseFormat(const ArrowSchema* schema, int depth) {
  // ParseNode has already refused a null format and an invalid child list, so both are used here
  // without another check.
  std::string_view f(schema->format);
  // Non-nested types go through this helper, so a schema that gives them children is an error
  // rather than silently losing those children.
  auto leaf = [&](DataTypePtr type) -> Result<DataTypePtr> {
    ARROW_RETURN_NOT_OK(ExpectChildren(schema, 0));
    return type;
  };
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return leaf(null());
      case 'b': return leaf(boolean());
      case 'c': return leaf(int8());
      case 'C': return leaf(uint8());
      case 's': return leaf(int16());
      case 'S': return leaf(uint16());
      case 'i': return leaf(int32());
      case 'I': return leaf(uint32());
      case 'l': return leaf(int64());
      case 'L': return leaf(uint64());
      case 'e': return leaf(float16());
      case 'f': return leaf(float32());
      case 'g': return leaf(float64());
      case 'z': return leaf(binary());
      case 'Z': return leaf(large_binary());
      case 'u': return leaf(utf8());
      case 'U': return leaf(large_utf8());
      default: return BadFormat(f);
    }
  }
  if (f == "vz") return leaf(binary_view());
  if (f == "vu") return leaf(utf8_view());
  if (f.starts_with("d:")) {
    auto parts = SplitCommas(f.substr(2));
    if (parts.size() != 2 && parts.size() != 3) return BadFormat(f, "expected d:P,S[,W]");
    auto precision = ParseInt(parts[0]);
    auto scale = ParseInt(parts[1]);
    // "d:10,2" has two parts and gets the default width of 128, matching what FormatOf leaves out.
    auto width = parts.size() == 3 ? ParseInt(parts[2]) : std::optional<int64_t>(128);
    // The ranges are tested on the 64-bit values before they are narrowed to int32 below, so a
    // huge number cannot wrap into a valid one.
    if (!precision || !scale || !width || *precision <= 0 || *precision > 76 || *scale < -76 ||
        *scale > 76)
      return BadFormat(f, "bad decimal parameters");
    auto p = static_cast<int32_t>(*precision);
    auto s = static_cast<int32_t>(*scale);
    switch (*width) {
      case 32: return leaf(decimal32(p, s));
      case 64: return leaf(decimal64(p, s));
      case 128: return leaf(decimal128(p, s));
      case 256: return leaf(decimal256(p, s));
      default: return BadFormat(f, "decimal width must be 32, 64, 128 or 256");
    }
  }
  if (f.starts_with("w:")) {
    auto width = ParseInt(f.substr(2));
    if (!width || *width < 0 || *width > INT32_MAX) return BadFormat(f, "bad byte width");
    return leaf(fixed_size_binary(static_cast<int32_t>(*width)));
  }
  if (f == "tdD") return leaf(date32());
  if (f == "tdm") return leaf(date64());
  // Seconds and milliseconds use the 32-bit time type, microseconds and nanoseconds the 64-bit
  // one; the unit alone decides which.
  if (f == "tts") return leaf(time32(TimeUnit::kSecond));
  if (f == "ttm") return leaf(time32(TimeUnit::kMilli));
  if (f == "ttu") return leaf(time64(TimeUnit::kMicro));
  if (f == "ttn") return leaf(time64(TimeUnit::kNano));
  // The length test comes first so that indexes 2 and 3 exist. "tsn:UTC" splits into unit n and
  // zone "UTC"; "tsn:" gives a timestamp without a zone.
  if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':') {
    auto unit = UnitOf(f[2]);
    if (!unit) return BadFormat(f, "bad time unit");
    std::string_view tz = f.substr(4);
    return leaf(timestamp(*unit, tz.empty() ? std::nullopt : std::optional<std::string>(tz)));
  }
  if (f.size() == 3 && f.starts_with("tD")) {
    auto unit = UnitOf(f[2]);
    if (!unit) return BadFormat(f, "bad time unit");
    return leaf(duration(*unit));
  }
  if (f == "tiM") return leaf(interval_year_month());
  if (f == "tiD") return leaf(interval_day_time());
  if (f == "tin") return leaf(interval_month_day_nano());
  if (f == "+l" || f == "+L" || f == "+vl" || f == "+vL" || f.starts_with("+w:")) {
    // Checked before the children are parsed, so that children[0] exists below.
    ARROW_RETURN_NOT_OK(ExpectChildren(schema, 1));
    ARROW_ASSIGN_OR_RETURN(auto children, ParseChildren(schema, depth));
    if (f == "+l") return list(children[0]);
    if (f == "+L") return large_list(children[0]);
    if (f == "+vl") return list_view(children[0]);
    if (f == "+vL") return large_list_view(children[0]);
    // The other four list formats have returned by now, so the text starts with "+w:" and the size
    // begins at index 3: "+w:4" gives 4.
    auto size = ParseInt(f.substr(3));
    if (!size || *size < 0 || *size > INT32_MAX) return BadFormat(f, "bad list size");
    return fixed_size_list(children[0], static_cast<int32_t>(*size));
  }
  if (f == "+s") {
    ARROW_ASSIGN_OR_RETURN(auto children, ParseChildren(schema, depth));
    return struct_(std::move(children));
  }
  if (f == "+m") {
    ARROW_RETURN_NOT_OK(ExpectChildren(schema, 1));
    ARROW_ASSIGN_OR_RETURN(auto children, ParseChildren(schema, depth));
    const FieldPtr& entries = children[0];
    if (entries->type()->id() != TypeId::kStruct || entries->type()->num_fields() != 2)
      return Fail(Error::CData("map entries must be a struct of two fields"));
    // The sorted flag is read from the map node itself, not from its entries child, which is also
    // where ExportNode puts it.
    return map(entries, (schema->flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
  }
  if (f.starts_with("+us:") || f.starts_with("+ud:")) {
    std::vector<int8_t> ids;
    std::string_view list_text = f.substr(4);
    // A format that ends at the colon means a union without children. Without this test,
    // SplitCommas would return one empty part and the format would be refused.
    if (!list_text.empty()) {
      for (auto part : SplitCommas(list_text)) {
        auto id = ParseInt(part);
        // Ids must be non-negative and fit the int8 they are stored in. "+us:0,5" gives ids 0 and
        // 5, and so calls for exactly two children.
        if (!id || *id < 0 || *id > 127) return BadFormat(f, "bad union type id");
        ids.push_back(static_cast<int8_t>(*id));
      }
    }
    ARROW_RETURN_NOT_OK(ExpectChildren(schema, static_cast<int64_t>(ids.size())));
    ARROW_ASSIGN_OR_RETURN(auto children, ParseChildren(schema, depth));
    // Index 2 holds 's' or 'd', since the branch condition has admitted no other prefix.
    if (f[2] == 's') return sparse_union(std::move(children), std::move(ids));
    return dense_union(std::move(children), std::move(ids));
  }
  if (f == "+r") {
    ARROW_RETURN_NOT_OK(ExpectChildren(schema, 2));
    ARROW_ASSIGN_OR_RETURN(auto children, ParseChildren(schema, depth));
    TypeId run_ends = children[0]->type()->id();
    if (run_ends != TypeId::kInt16 && run_ends != TypeId::kInt32 && run_ends != TypeId::kInt64)
      return Fail(Error::CData("run ends must be int16, int32 or int64"));
    return run_end_encoded(children[0], children[1]);
  }
  return BadFormat(f);
}

// Parses one schema node and, through ParseFormat, the tree below it. The pointers are checked
// before anything reads through them, and the release test comes early because the other members
// of a released struct have no meaning.
Result<FieldPtr> ParseNode(const ArrowSchema* schema, int depth) {
  if (schema == nullptr) return Fail(Error::CData("schema is null"));
  if (schema->release == nullptr) return Fail(Error::CData("schema is released"));
  if (schema->format == nullptr) return Fail(Error::CData("schema has no format string"));
  if (depth > kMaxImportDepth) return Fail(Error::CData("schema nesting is too deep"));
  if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr))
    return Fail(Error::CData("schema has an invalid child list"));
  for (int64_t i = 0; i < schema->n_children; ++i)
    if (schema->children[i] == nullptr) return Fail(Error::CData("schema child is null"));
  ARROW_ASSIGN_OR_RETURN(DataTypePtr type, ParseFormat(schema, depth));
  // With a dictionary present, the format just parsed describes the indices. Of the dictionary's
  // own node just the value type is kept; its name, nullability and metadata have no place in a
  // dictionary type.
  if (schema->dictionary != nullptr) {
    if (!type->is_integer())
      return Fail(Error::CData("dictionary index type must be an integer, not " + type->ToString()));
    ARROW_ASSIGN_OR_RETURN(FieldPtr values, ParseNode(schema->dictionary, depth + 1));
    type = dictionary(type, values->type(), (schema->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
  }
  ARROW_ASSIGN_OR_RETURN(KeyValueMetadataPtr metadata, DecodeMetadata(schema->metadata));
  return field(schema->name != nullptr ? schema->name : "", std::move(type),
               (schema->flags & ARROW_FLAG_NULLABLE) != 0, std::move(metadata));
}

// Releases a C schema at scope end.
struct SchemaReleaser {
  // May be null or already released; the destructor checks both, so importers can set this up
  // before they validate anything.
  ArrowSchema* schema;
  ~SchemaReleaser() {
    if (schema != nullptr && schema->release != nullptr) schema->release(schema);
  }
};

// --- Array import -----------------------------------------------------------------

int64_t LoadOffset(const void* buffer, int64_t index, bool large) {
  // Producers need not align their buffers, hence the unaligned loads. 32-bit offsets are widened
  // so that callers handle one type.
  const auto* base = static_cast<const uint8_t*>(buffer);
  return large ? bit_util::LoadUnaligned<int64_t>(base, index)
               : bit_util::LoadUnaligned<int32_t>(base, index);
}

std::unexpected<Error> BadArray(const DataType& type, const std::string& why) {
  return Fail(Error::CData("array of type " + type.ToString() + ": " + why));
}

// Turns one C array and the tree below it into ArrayData. Each producer buffer wrapped here takes
// a copy of owner, so a single surviving column is enough to keep the whole C tree alive.
Result<ArrayDataPtr> ImportNode(const ArrowArray* array, const DataTypePtr& type,
                                const std::shared_ptr<const void>& owner, int depth) {
  const DataType& t = *type;
  if (array == nullptr) return BadArray(t, "array is null");
  if (depth > kMaxImportDepth) return BadArray(t, "nesting is too deep");
  // A null count of -1 is allowed and means "not computed"; it is resolved further down.
  if (array->length < 0 || array->offset < 0 || array->null_count < -1)
    return BadArray(t, "negative length, offset or null count");
  // Bounds every buffer size computed below (at most 16 bytes a slot).
  if (array->length > kMaxAllocationSize - array->offset)
    return BadArray(t, "length and offset are too large");
  const TypeId id = t.id();
  const TypeId layout_id = id == TypeId::kDictionary ? t.index_type()->id() : id;
  // Buffers start at slot 0, not at the offset, so sizes must cover both: offset 2 and length 5
  // make 7 slots. The check above keeps this sum from overflowing.
  const int64_t slots = array->offset + array->length;

  // Buffer and child counts.
  int64_t expected_buffers = LayoutBufferCount(layout_id);
  if (IsView(layout_id)) {
    // View arrays have a variable number of buffers, of which validity, views and the trailing
    // list of sizes must be there. The count given then becomes the expected one.
    if (array->n_buffers < 3) return BadArray(t, "view arrays need at least 3 buffers");
    expected_buffers = array->n_buffers;
  }
  if (array->n_buffers != expected_buffers)
    return BadArray(t, "expected " + std::to_string(expected_buffers) + " buffers, got " +
                           std::to_string(array->n_buffers));
  if (array->n_buffers > 0 && array->buffers == nullptr) return BadArray(t, "buffer list is null");
  // A dictionary array has no children whatever its value type; nested values are imported through
  // the dictionary member.
  int64_t expected_children = id == TypeId::kDictionary ? 0 : t.num_fields();
  if (array->n_children != expected_children)
    return BadArray(t, "expected " + std::to_string(expected_children) + " children, got " +
                           std::to_string(array->n_children));
  if (array->n_children > 0 && array->children == nullptr) return BadArray(t, "child list is null");
  // Catches both mismatches: a dictionary type without a dictionary, and another type that comes
  // with one.
  if ((id == TypeId::kDictionary) != (array->dictionary != nullptr))
    return BadArray(t, id == TypeId::kDictionary ? "dictionary is missing" : "unexpected dictionary");

  std::vector<BufferPtr> buffers;
  // Appends exactly one buffer when it succeeds, so the calls below must follow the layout order.
  // A null pointer becomes an empty buffer over kZeros, which needs no owner because it is static,
  // unless the buffer is required and its size is above zero.
  auto wrap = [&](int64_t index, int64_t size, bool required) -> Result<void> {
    const void* data = array->buffers[index];
    if (data == nullptr) {
      if (required && size > 0)
        return BadArray(t, "buffer " + std::to_string(index) + " is missing");
      buffers.push_back(Buffer::Wrap(nullptr, kZeros, 0));
      return Ok();
    }
    buffers.push_back(Buffer::Wrap(owner, data, size));
    return Ok();
  };

  int64_t null_count = array->null_count;
  if (HasValidity(layout_id)) {
    const void* validity = array->buffers[0];
    if (validity == nullptr) {
      // Without a bitmap no slot can be null, so a positive count contradicts the array, while -1
      // simply becomes 0.
      if (null_count > 0) return BadArray(t, "nulls without a validity bitmap");
      null_count = 0;
      // The null entry keeps the remaining buffers at their layout positions.
      buffers.push_back(nullptr);
    } else {
      // One bit per slot, rounded up to whole bytes: 10 slots need 2 bytes.
      buffers.push_back(Buffer::Wrap(owner, validity, bit_util::BytesForBits(slots)));
      // An unknown count is settled now, over the array's own range only, so that
      // ImportRecordBatch can test it directly.
      if (null_count < 0)
        null_count =
            ComputeNullCount(t, static_cast<const uint8_t*>(validity), array->offset, array->length);
    }
  } else if (id == TypeId::kNull) {
    // In a null array each slot is null by definition, so the producer's count is not used.
    null_count = array->length;
  } else {
    // Unions and run-end encoded arrays have no bitmap of their own; nulls can exist only in their
    // children.
    null_count = 0;
  }

  // A validity bitmap, where the layout has one, has already been added, so the cases add what
  // follows it. The first group has no further buffers.
  switch (layout_id) {
    case TypeId::kNull:
    case TypeId::kStruct:
    case TypeId::kFixedSizeList:
    case TypeId::kRunEndEncoded: break;
    case TypeId::kBoolean: ARROW_RETURN_NOT_OK(wrap(1, bit_util::BytesForBits(slots), true)); break;
    case TypeId::kBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeBinary:
    case TypeId::kLargeUtf8: {
      bool large = layout_id == TypeId::kLargeBinary || layout_id == TypeId::kLargeUtf8;
      int64_t width = large ? 8 : 4;
      const void* offsets = array->buffers[1];
      // Producers may leave out the offsets of a zero-length array, so null is an error only when
      // there are elements to locate.
      if (offsets == nullptr && array->length > 0) return BadArray(t, "offsets are missing");
      int64_t data_size = 0;
      if (offsets != nullptr) {
        // There is one more offset than there are slots, since each value ends where the next
        // begins: 7 slots with 4-byte offsets take 32 bytes.
        ARROW_RETURN_NOT_OK(wrap(1, (slots + 1) * width, true));
        int64_t begin = LoadOffset(offsets, array->offset, large);
        // The C struct does not say how long the data buffer is, so the last offset supplies its
        // size. With offsets 0, 3, 3, 7, offset 1 and length 2, begin is 3 and the size is 7.
        data_size = LoadOffset(offsets, slots, large);
        if (begin < 0 || data_size < begin) return BadArray(t, "offsets out of order");
      } else {
        buffers.push_back(Buffer::Wrap(nullptr, kZeros, 0));
      }
      ARROW_RETURN_NOT_OK(wrap(2, data_size, true));
      break;
    }
    case TypeId::kBinaryView:
    case TypeId::kUtf8View: {
      ARROW_RETURN_NOT_OK(wrap(1, slots * 16, true));
      // Subtracts validity, views and the sizes buffer. Five buffers leave two data buffers, at
      // indexes 2 and 3, with their sizes at index 4.
      int64_t data_buffers = array->n_buffers - 3;
      const void* sizes = array->buffers[array->n_buffers - 1];
      if (sizes == nullptr && data_buffers > 0) return BadArray(t, "buffer sizes are missing");
      for (int64_t i = 0; i < data_buffers; ++i) {
        // The sizes are used just to bound the data buffers and are not added to the buffer list;
        // export builds them anew.
        int64_t size = bit_util::LoadUnaligned<int64_t>(static_cast<const uint8_t*>(sizes), i);
        if (size < 0) return BadArray(t, "negative view data buffer size");
        ARROW_RETURN_NOT_OK(wrap(2 + i, size, true));
      }
      break;
    }
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap: {
      int64_t width = layout_id == TypeId::kLargeList ? 8 : 4;
      if (array->buffers[1] == nullptr && array->length > 0)
        return BadArray(t, "offsets are missing");
      // Even an empty array computes a size above zero here, (0 + 1) * 4, so the buffer is marked
      // as required only when the array has elements.
      ARROW_RETURN_NOT_OK(wrap(1, (slots + 1) * width, array->length > 0));
      break;
    }
    case TypeId::kListView:
    case TypeId::kLargeListView: {
      int64_t width = layout_id == TypeId::kLargeListView ? 8 : 4;
      // List views store an offset and a size per slot, so there is no closing entry and both
      // buffers have the same length.
      ARROW_RETURN_NOT_OK(wrap(1, slots * width, true));
      ARROW_RETURN_NOT_OK(wrap(2, slots * width, true));
      break;
    }
    // Unions start with one type id byte per slot at index 0. The dense form adds a 4-byte offset
    // into the chosen child.
    case TypeId::kSparseUnion: ARROW_RETURN_NOT_OK(wrap(0, slots, true)); break;
    case TypeId::kDenseUnion:
      ARROW_RETURN_NOT_OK(wrap(0, slots, true));
      ARROW_RETURN_NOT_OK(wrap(1, slots * 4, true));
      break;
    default: {
      // Fixed-width types land here, as do dictionary indices, which take the width of the index
      // type: an int32 index needs 4 bytes a slot.
      const DataType& layout_type = id == TypeId::kDictionary ? *t.index_type() : t;
      int bits = layout_type.bit_width();
      if (bits <= 0) return BadArray(t, "unsupported layout");
      ARROW_RETURN_NOT_OK(wrap(1, slots * (bits / 8), true));
      break;
    }
  }

  std::vector<ArrayDataPtr> children;
  if (id != TypeId::kDictionary) {
    for (int64_t i = 0; i < array->n_children; ++i) {
      // The child count was found equal to the type's field count, so indexing the fields is in
      // range. Children keep their own offset; the parent's offset is not pushed down.
      ARROW_ASSIGN_OR_RETURN(
          ArrayDataPtr child,
          ImportNode(array->children[i], t.field(static_cast<int>(i))->type(), owner, depth + 1));
      children.push_back(std::move(child));
    }
  }
  ArrayDataPtr dictionary_data;
  if (id == TypeId::kDictionary) {
    ARROW_ASSIGN_OR_RETURN(dictionary_data,
                           ImportNode(array->dictionary, t.value_type(), owner, depth + 1));
  }
  return ArrayData::Make(type, array->length, std::move(buffers), null_count, array->offset,
                         std::move(children), std::move(dictionary_data));
}

}  // namespace

// --- Public export ----------------------------------------------------------------

Result<void> ExportField(const Field& field, ArrowSchema* out) {
  return ExportNode(field.name(), *field.type(), field.nullable(), field.metadata().get(), out);
}

// A bare type has no name or nullability of its own, so it is exported as an unnamed nullable
// node.
Result<void> ExportType(const DataType& type, ArrowSchema* out) {
  return ExportNode("", type, true, nullptr, out);
}

// A schema travels as a non-nullable struct whose children are the fields and whose metadata is
// the schema's. ImportSchema takes the same shape apart.
Result<void> ExportSchema(const Schema& schema, ArrowSchema* out) {
  return ExportNode("", *struct_(schema.fields()), false, schema.metadata().get(), out);
}

Result<void> ExportArray(const ArrayDataPtr& data, ArrowArray* out, ArrowSchema* out_schema) {
  // Checked here as well as in ExportArrayNode, because the type is read first when a schema is
  // wanted.
  if (data == nullptr) return Fail(Error::CData("array data is null"));
  if (out_schema != nullptr) ARROW_RETURN_NOT_OK(ExportType(*data->type, out_schema));
  auto ok = ExportArrayNode(data, out);
  // The caller gets both structs or neither: if the array fails, the schema already exported is
  // released again.
  if (!ok && out_schema != nullptr) out_schema->release(out_schema);
  return ok;
}

Result<void> ExportArray(const Array& array, ArrowArray* out, ArrowSchema* out_schema) {
  return ExportArray(array.data(), out, out_schema);
}

// Follows the same both-or-neither rule as ExportArray, with the batch wrapped as a struct array.
Result<void> ExportRecordBatch(const RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  if (out_schema != nullptr) ARROW_RETURN_NOT_OK(ExportSchema(*batch.schema(), out_schema));
  auto ok = ExportArrayNode(BatchAsStruct(batch), out);
  if (!ok && out_schema != nullptr) out_schema->release(out_schema);
  return ok;
}

Result<void> ExportRecordBatchStream(SchemaPtr schema, RecordBatchSource source, ArrowArrayStream* out) {
  if (schema == nullptr || !source) return Fail(Error::CData("stream needs a schema and a source"));
  // Owned by the C struct from here on and deleted by ReleaseExportedStream. The consumer must
  // call release, or the schema and the source are never freed.
  auto* priv = new StreamExport{std::move(schema), std::move(source), false, 0, {}};
  out->get_schema = &ExportedStreamGetSchema;
  out->get_next = &ExportedStreamGetNext;
  out->get_last_error = &ExportedStreamGetLastError;
  out->release = &ReleaseExportedStream;
  out->private_data = priv;
  return Ok();
}

Result<void> ExportRecordBatches(SchemaPtr schema, std::vector<RecordBatchPtr> batches,
                                 ArrowArrayStream* out) {
  // The list and the position are held through shared_ptr so that copies of the lambda advance
  // together instead of each starting over.
  auto shared = std::make_shared<std::vector<RecordBatchPtr>>(std::move(batches));
  auto next = std::make_shared<size_t>(0);
  return ExportRecordBatchStream(
      std::move(schema),
      [shared, next]() -> Result<RecordBatchPtr> {
        // A null batch ends the stream. The schemas of the batches are compared with the stream's
        // one by one in get_next, not up front.
        if (*next >= shared->size()) return RecordBatchPtr();
        return (*shared)[(*next)++];
      },
      out);
}

// --- Public import ----------------------------------------------------------------

Result<FieldPtr> ImportField(ArrowSchema* schema) {
  // The C schema is released when this returns, on success and on failure alike, so the caller
  // must not use it again.
  SchemaReleaser releaser{schema};
  return ParseNode(schema, 0);
}

Result<DataTypePtr> ImportType(ArrowSchema* schema) {
  // Keeps just the type; the node's name, nullability and metadata are dropped.
  ARROW_ASSIGN_OR_RETURN(FieldPtr f, ImportField(schema));
  return f->type();
}

Result<SchemaPtr> ImportSchema(ArrowSchema* schema) {
  ARROW_ASSIGN_OR_RETURN(FieldPtr root, ImportField(schema));
  if (root->type()->id() != TypeId::kStruct)
    return Fail(Error::CData("a schema must have format \"+s\", not " + root->type()->ToString()));
  return arrow::schema(root->type()->fields(), root->metadata());
}

// Takes over the C array: unless it is null or already released, the caller's struct is marked
// released even when the import then fails.
Result<ArrayDataPtr> ImportArray(ArrowArray* array, const DataTypePtr& type) {
  if (array == nullptr) return Fail(Error::CData("array is null"));
  if (array->release == nullptr) return Fail(Error::CData("array is released"));
  // The whole tree is released through the base struct once nothing points
  // into it any more.
  auto* base = new ArrowArray(*array);
  array->release = nullptr;
  // Created before the remaining checks so that failures below also release the tree. After
  // success it is the wrapped buffers that keep it alive; if none were wrapped, as for a null
  // array, the tree is released on return.
  std::shared_ptr<const void> owner(base, [](const void* p) {
    auto* a = static_cast<ArrowArray*>(const_cast<void*>(p));
    if (a->release != nullptr) a->release(a);
    delete a;
  });
  if (type == nullptr) return Fail(Error::CData("array type is null"));
  return ImportNode(base, type, owner, 0);
}

Result<ArrayDataPtr> ImportArray(ArrowArray* array, ArrowSchema* schema) {
  auto type = ImportType(schema);
  if (!type) {
    // Both structs are consumed by this call, so the array has to be released even though only the
    // schema was at fault.
    if (array != nullptr && array->release != nullptr) array->release(array);
    return std::unexpected(type.error());
  }
  return ImportArray(array, *type);
}

Result<RecordBatchPtr> ImportRecordBatch(ArrowArray* array, const SchemaPtr& schema) {
  if (schema == nullptr) {
    // Keeps the rule that the array is consumed, on this path too, where ImportArray is not
    // reached.
    if (array != nullptr && array->release != nullptr) array->release(array);
    return Fail(Error::CData("record batch schema is null"));
  }
  ARROW_ASSIGN_OR_RETURN(ArrayDataPtr data, ImportArray(array, struct_(schema->fields())));
  // A record batch has no place to say that a whole row is null, so such an array is refused
  // rather than losing that information.
  if (data->null_count > 0)
    return Fail(Error::CData("a struct array with top-level nulls is not a record batch"));
  std::vector<ArrayPtr> columns;
  for (const auto& child : data->children) {
    ArrayDataPtr column = child;
    // The struct's offset applies to its children, but a batch has no offset, so it is moved into
    // each column. With offset 2, length 3 and a child of length 5, the column is that child
    // sliced at 2 for 3 rows.
    if (data->offset != 0 || child->length != data->length)
      column = child->Slice(data->offset, data->length);
    columns.push_back(MakeArray(std::move(column)));
  }
  auto batch = RecordBatch::Make(schema, data->length, std::move(columns));
  if (!batch) return Fail(Error::CData(batch.error().message()));
  return batch;
}

Result<RecordBatchPtr> ImportRecordBatch(ArrowArray* array, ArrowSchema* schema) {
  auto imported = ImportSchema(schema);
  if (!imported) {
    if (array != nullptr && array->release != nullptr) array->release(array);
    return std::unexpected(imported.error());
  }
  return ImportRecordBatch(array, *imported);
}

Result<std::unique_ptr<ArrayStreamReader>> ArrayStreamReader::Make(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr)
    return Fail(Error::CData("stream is released"));
  std::unique_ptr<ArrayStreamReader> reader(new ArrayStreamReader());
  // The stream is moved into the reader before its first callback, so the reader's destructor
  // releases it on the failure paths below. Callbacks must get the address of this copy, as the
  // caller's struct now counts as released.
  reader->stream_ = *stream;
  stream->release = nullptr;
  ArrowSchema schema;
  // Zeroed so that release is null if the producer fails without writing to the struct, which the
  // check on the error path relies on.
  std::memset(&schema, 0, sizeof(schema));
  int code = reader->stream_.get_schema(&reader->stream_, &schema);
  if (code != 0) {
    const char* last = reader->stream_.get_last_error != nullptr
                           ? reader->stream_.get_last_error(&reader->stream_)
                           : nullptr;
    if (schema.release != nullptr) schema.release(&schema);
    // The message belongs to the stream, so it is copied into a string before the reader, and the
    // stream with it, is destroyed on return.
    return Fail(Error::CData(last != nullptr ? std::string(last)
                                             : "get_schema failed with error " + std::to_string(code)));
  }
  // ImportSchema consumes the C schema whether or not it succeeds, so nothing is left to release
  // here.
  ARROW_ASSIGN_OR_RETURN(reader->schema_, ImportSchema(&schema));
  return reader;
}

ArrayStreamReader::~ArrayStreamReader() {
  if (stream_.release != nullptr) stream_.release(&stream_);
}

// Returns a null batch at the end of the stream and on later calls, without asking the producer
// again. An error does not set finished_, so the next call goes back to the producer.
Result<RecordBatchPtr> ArrayStreamReader::Next() {
  if (finished_) return RecordBatchPtr();
  ArrowArray array;
  std::memset(&array, 0, sizeof(array));
  int code = stream_.get_next(&stream_, &array);
  if (code != 0) {
    if (array.release != nullptr) array.release(&array);
    const char* last = stream_.get_last_error != nullptr ? stream_.get_last_error(&stream_) : nullptr;
    return Fail(Error::CData(last != nullptr ? std::string(last)
                                             : "get_next failed with error " + std::to_string(code)));
  }
  // Success with a null release pointer marks the end of the stream and leaves nothing to release.
  if (array.release == nullptr) {
    finished_ = true;
    return RecordBatchPtr();
  }
  // Ownership of the array moves into the batch's buffers, so the batch may outlive this local
  // struct and the reader.
  return ImportRecordBatch(&array, schema_);
}

}  // namespace arrow
