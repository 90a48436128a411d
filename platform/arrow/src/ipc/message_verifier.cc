/*
 * Checks the flatbuffer metadata of an IPC message and reads its header type, version and body
 * length. Verify tests size and alignment, lets the flatbuffers verifier prove the structure, and
 * then runs Walk for what that pass does not cover. The order is binding, because Walk follows
 * offsets without checking them again. The two public functions differ in whether invalid UTF-8 is
 * a failure or is collected for the caller. An empty optional means the message passed.
 */
#include "arrow/ipc/message_verifier.h"

#include <cstdint>
#include <vector>

#include "arrow/ipc/format.h"
#include "arrow/validate.h"

namespace arrow::ipc {

std::string MessageHeaderName(uint8_t header_type) {
  switch (header_type) {
    case 0: return "NONE";
    case 1: return "Schema";
    case 2: return "DictionaryBatch";
    case 3: return "RecordBatch";
    case 4: return "Tensor";
    case 5: return "SparseTensor";
    // The number is kept for diagnosis: type 9 gives "<UNKNOWN 9>".
    default: return "<UNKNOWN " + std::to_string(header_type) + ">";
  }
}

// MessageView casts between the two sets of enums by number, so their values must agree; a
// mismatch stops the build here.
static_assert(static_cast<int16_t>(MetadataVersion::V1) == static_cast<int16_t>(fb::MetadataVersion::V1));
static_assert(static_cast<int16_t>(MetadataVersion::V5) == static_cast<int16_t>(fb::MetadataVersion::V5));
static_assert(static_cast<uint8_t>(MessageType::kSchema) ==
              static_cast<uint8_t>(fb::MessageHeader::Schema));
static_assert(static_cast<uint8_t>(MessageType::kDictionaryBatch) ==
              static_cast<uint8_t>(fb::MessageHeader::DictionaryBatch));
static_assert(static_cast<uint8_t>(MessageType::kRecordBatch) ==
              static_cast<uint8_t>(fb::MessageHeader::RecordBatch));
static_assert(static_cast<uint8_t>(MessageType::kSparseTensor) ==
              static_cast<uint8_t>(fb::MessageHeader::SparseTensor));

// Reads the buffer without checks, so the metadata must have passed verification. Verification
// lets header tags beyond the known range through, so callers must expect an unknown type.
MessageType MessageView::type() const {
  return static_cast<MessageType>(fb::GetMessage(metadata_)->header_type());
}

MetadataVersion MessageView::version() const {
  return static_cast<MetadataVersion>(fb::GetMessage(metadata_)->version());
}

int64_t MessageView::body_length() const { return fb::GetMessage(metadata_)->body_length(); }

namespace {

// Second pass over a structurally verified Message: union agreement, UTF-8
// of every string, and the apparent-size budget. The flatbuffers verifier
// has already proven every offset and range, so the accessors are safe here.
class Walk {
 public:
  // With `invalid_utf8`, a string that is not valid UTF-8 is recorded there
  // and the walk goes on; without, it is the walk's failure.
  Walk(const uint8_t* base, uint64_t max_apparent, std::vector<InvalidUtf8Range>* invalid_utf8)
      : base_(base), max_apparent_(max_apparent), invalid_utf8_(invalid_utf8) {}

  // Filled in whenever a method of the walk returns false; Verify hands it to the caller.
  std::optional<VerifyFailure> failure;

  // Tag and table are matched before the switch, so a header_as_ accessor for a known tag does not
  // return null. Custom metadata is walked for every kind of header.
  bool Message(const fb::Message* m) {
    if (!Union("Message.header", static_cast<uint8_t>(m->header_type()), m->header(),
               static_cast<uint8_t>(fb::MessageHeader::MAX)))
      return false;
    if (!KeyValues(m->custom_metadata())) return false;
    switch (m->header_type()) {
      case fb::MessageHeader::Schema: return Schema(m->header_as_Schema());
      case fb::MessageHeader::Tensor: {
        const auto* t = m->header_as_Tensor();
        return Type("Tensor.type", t->type_type(), t->type()) && Dims(t->shape());
      }
      case fb::MessageHeader::SparseTensor: {
        const auto* t = m->header_as_SparseTensor();
        return Type("SparseTensor.type", t->type_type(), t->type()) && Dims(t->shape()) &&
               Union("SparseTensor.sparse_index", static_cast<uint8_t>(t->sparse_index_type()),
                     t->sparse_index(), static_cast<uint8_t>(fb::SparseTensorIndex::MAX));
      }
      default: return true;
    }
  }

 private:
  bool Fail(std::string description) {
    failure = VerifyFailure{std::move(description), std::nullopt};
    return false;
  }

  // Flatbuffer offsets may share a target, so a small buffer can describe far more than it holds.
  // Counting at each visit bounds the walk: a 1000-byte string reached 1000 times costs 1,005,000
  // bytes.
  bool Count(uint64_t bytes) {
    apparent_ += bytes;
    if (apparent_ > max_apparent_) {
      return Fail("apparent size exceeds the limit of " + std::to_string(max_apparent_) + " bytes");
    }
    return true;
  }

  bool String(const flatbuffers::String* s) {
    if (s == nullptr) return true;
    // The 5 covers the 4-byte length prefix and the terminating zero. Counting comes before the
    // UTF-8 scan, so the budget also limits the bytes scanned.
    if (!Count(uint64_t{s->size()} + 5)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s->data());
    if (!IsValidUtf8(bytes, s->size())) {
      const auto begin = static_cast<size_t>(bytes - base_);
      // A string reached through several offsets is recorded once per visit, so the list can hold
      // the same range more than once.
      if (invalid_utf8_ != nullptr) {
        invalid_utf8_->push_back(InvalidUtf8Range{begin, begin + s->size()});
        return true;
      }
      failure = VerifyFailure{"string at offset " + std::to_string(begin) + " is not valid UTF-8",
                              InvalidUtf8Range{begin, begin + s->size()}};
      return false;
    }
    return true;
  }

  // Tags above `max_tag` are not defined by the format and not examined.
  bool Union(const char* what, uint8_t tag, const void* table, uint8_t max_tag) {
    if (tag > max_tag) return true;
    // Tag 0 means no member, so a table must be present exactly when the tag is not 0. Later casts
    // and accessors depend on it.
    if (tag != 0 && table == nullptr) {
      return Fail(std::string(what) + ": union tag " + std::to_string(tag) + " without a table");
    }
    if (tag == 0 && table != nullptr)
      return Fail(std::string(what) + ": table without a union tag");
    return true;
  }

  bool KeyValues(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
    if (kvs == nullptr) return true;
    // Each element of the vector is a 4-byte offset; the strings behind it are counted as they are
    // reached.
    if (!Count(uint64_t{kvs->size()} * 4)) return false;
    for (const fb::KeyValue* kv : *kvs) {
      if (kv == nullptr) continue;
      if (!String(kv->key()) || !String(kv->value())) return false;
    }
    return true;
  }

  bool Type(const char* what, fb::Type tag, const void* table) {
    if (!Union(what, static_cast<uint8_t>(tag), table, static_cast<uint8_t>(fb::Type::MAX))) {
      return false;
    }
    // The cast is valid because Union has just refused a nonzero tag without a table.
    if (tag == fb::Type::Timestamp) {
      return String(static_cast<const fb::Timestamp*>(table)->timezone());
    }
    return true;
  }

  // Recurses through Fields into the children. The depth is bounded by max_depth, which the
  // structural pass has already enforced.
  bool Field(const fb::Field* f) {
    if (f == nullptr) return true;
    if (!String(f->name())) return false;
    if (!Type("Field.type", f->type_type(), f->type())) return false;
    if (!KeyValues(f->custom_metadata())) return false;
    return Fields(f->children());
  }

  bool Fields(const flatbuffers::Vector<flatbuffers::Offset<fb::Field>>* fields) {
    if (fields == nullptr) return true;
    if (!Count(uint64_t{fields->size()} * 4)) return false;
    for (const fb::Field* f : *fields) {
      if (!Field(f)) return false;
    }
    return true;
  }

  bool Schema(const fb::Schema* s) {
    return Fields(s->fields()) && KeyValues(s->custom_metadata());
  }

  bool Dims(const flatbuffers::Vector<flatbuffers::Offset<fb::TensorDim>>* dims) {
    if (dims == nullptr) return true;
    if (!Count(uint64_t{dims->size()} * 4)) return false;
    for (const fb::TensorDim* d : *dims) {
      if (d != nullptr && !String(d->name())) return false;
    }
    return true;
  }

  const uint8_t* base_;
  uint64_t max_apparent_;
  uint64_t apparent_ = 0;
  std::vector<InvalidUtf8Range>* invalid_utf8_;
};

std::optional<VerifyFailure> Verify(const uint8_t* data, size_t size, const VerifierLimits& limits,
                                    std::vector<InvalidUtf8Range>* invalid_utf8) {
  if (size < 8) {
    return VerifyFailure{"buffer of " + std::to_string(size) + " bytes is too short for a Message",
                         std::nullopt};
  }
  // Also keeps the subtraction that sets the walk's budget from wrapping below zero.
  if (size > limits.max_apparent_size || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return VerifyFailure{
        "buffer of " + std::to_string(size) + " bytes exceeds the apparent size limit", std::nullopt};
  }
  // Wide fields are read in place, so correct alignment inside the buffer helps only if the buffer
  // itself starts on a multiple of 8.
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0) {
    return VerifyFailure{"metadata buffer is not 8-byte aligned", std::nullopt};
  }
  flatbuffers::Verifier::Options options;
  options.max_depth = limits.max_depth;
  options.max_tables = limits.max_tables;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  // The null argument means that no file identifier is expected.
  if (!verifier.VerifyBuffer<fb::Message>(nullptr)) {
    return VerifyFailure{
        "invalid flatbuffer (an offset, range, alignment, nesting depth, table count, "
        "required field or string terminator is wrong)",
        std::nullopt};
  }
  // The buffer itself counts toward the limit: with a limit of 1000 and 300 bytes of metadata, the
  // walk may count 700.
  Walk walk(data, limits.max_apparent_size - size, invalid_utf8);
  if (!walk.Message(fb::GetMessage(data))) return walk.failure;
  return std::nullopt;
}

}  // namespace

std::optional<VerifyFailure> VerifyMessage(const uint8_t* data, size_t size,
                                           const VerifierLimits& limits) {
  return Verify(data, size, limits, nullptr);
}

// Invalid strings are appended to `invalid_utf8`, which is not cleared first, and do not make the
// result a failure. If another check fails later, the ranges found until then remain in the list.
std::optional<VerifyFailure> VerifyMessageCollectingUtf8(const uint8_t* data, size_t size,
                                                         const VerifierLimits& limits,
                                                         std::vector<InvalidUtf8Range>& invalid_utf8) {
  return Verify(data, size, limits, &invalid_utf8);
}

}  // namespace arrow::ipc
