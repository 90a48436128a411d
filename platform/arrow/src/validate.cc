/*
 * Checks an ArrayData tree against its type and stops at the first problem with an error result.
 * One Validator runs in two modes: the structural mode compares counts, lengths and buffer sizes,
 * and the full mode also reads contents such as bitmaps, offsets, views and indices. Validate()
 * does the common checks, then picks a handler by type id, and nested arrays recurse through it.
 * Order matters throughout: sizes are checked before contents, and children before the parent's
 * references into them.
 */
#include <set>
#include <string>

#include <cstring>
#include <limits>

#include "arrow/bit_util.h"
#include "arrow/field.h"
#include "arrow/validate.h"

namespace arrow {

namespace {

std::string Str(int64_t v) { return std::to_string(v); }

Error Invalid(const DataType& type, const std::string& what) {
  return Error::InvalidArgument(type.ToString() + " array: " + what);
}

// True means overflow, and *out then holds a wrapped value, so callers test the result before they
// read *out.
bool MulOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_mul_overflow(a, b, out); }

// A missing or null buffer counts as 0 bytes, so a size check fails on it when bytes are needed
// and passes when none are. BufferData() gives nullptr in the same cases.
int64_t BufferSize(const ArrayData& a, size_t i) {
  return i < a.buffers.size() && a.buffers[i] ? a.buffers[i]->size() : 0;
}
const uint8_t* BufferData(const ArrayData& a, size_t i) {
  return i < a.buffers.size() && a.buffers[i] ? a.buffers[i]->data() : nullptr;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 matches, while the lead byte 0xC3 masks to
// 0xC0 and does not.
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

class Validator {
 public:
  // Keeps a reference to the options, so they must outlive the object; both entry points use it
  // within one statement.
  Validator(const ValidateOptions& options, bool full) : options_(options), full_(full) {}

  // end = offset + length is one past the last slot in use. Buffers are measured against end and
  // not length, because the slots before offset still take up room: offset 2 and length 3 give end
  // 5, so an Int32 array needs 20 bytes.
  Result<void> Validate(const ArrayData& a, int depth) {
    if (!a.type) return Fail(Error::InvalidArgument("array without a type"));
    const DataType& type = *a.type;
    // Bounds the recursion: the top array has depth 0, and each child or dictionary level adds
    // one.
    if (depth > options_.max_depth) return Fail(Invalid(type, "nesting too deep"));
    if (a.length < 0 || a.offset < 0) return Fail(Invalid(type, "negative length or offset"));
    int64_t end;
    if (__builtin_add_overflow(a.offset, a.length, &end)) {
      return Fail(Invalid(type, "offset + length overflows"));
    }
    const TypeId id = type.id();
    const size_t needed = static_cast<size_t>(LayoutBufferCount(id));
    if (a.buffers.size() < needed) {
      return Fail(Invalid(type, "has " + Str(static_cast<int64_t>(a.buffers.size())) +
                                    " buffers, needs " + Str(static_cast<int64_t>(needed))));
    }
    // A dictionary array keeps its values in a.dictionary, so it is exempt from the child checks.
    // For other types, these two checks let the handlers dereference children without testing for
    // null.
    if (id != TypeId::kDictionary && a.children.size() != type.fields().size()) {
      return Fail(Invalid(type, "has " + Str(static_cast<int64_t>(a.children.size())) + " children, its type " +
                                    Str(static_cast<int64_t>(type.fields().size()))));
    }
    for (size_t i = 0; i < a.children.size() && id != TypeId::kDictionary; ++i) {
      if (!a.children[i] || !a.children[i]->type ||
          a.children[i]->type->id() != type.field(static_cast<int>(i))->type()->id()) {
        return Fail(Invalid(type, "child " + Str(static_cast<int64_t>(i)) + " has the wrong type"));
      }
    }
    ARROW_RETURN_NOT_OK(NullCount(a, end));
    switch (id) {
      case TypeId::kNull: return Ok();
      case TypeId::kBoolean: return Bits(a, 1, end, "values");
      case TypeId::kBinary: return Binary<int32_t>(a, end, false);
      case TypeId::kUtf8: return Binary<int32_t>(a, end, true);
      case TypeId::kLargeBinary: return Binary<int64_t>(a, end, false);
      case TypeId::kLargeUtf8: return Binary<int64_t>(a, end, true);
      case TypeId::kBinaryView: return Views(a, end, false);
      case TypeId::kUtf8View: return Views(a, end, true);
      case TypeId::kList:
      case TypeId::kMap: {
        // Children go first because Offsets() uses children[0]->length as its limit, and because
        // full mode has then compared the key null count with its bitmap.
        ARROW_RETURN_NOT_OK(Children(a, depth));
        if (id == TypeId::kMap) {
          const ArrayData& entries = *a.children[0];
          if (entries.children.size() != 2 || entries.children[0]->null_count != 0) {
            return Fail(Invalid(type, "map keys must not be null"));
          }
        }
        return Offsets<int32_t>(a, end, a.children[0]->length, nullptr);
      }
      case TypeId::kLargeList:
        ARROW_RETURN_NOT_OK(Children(a, depth));
        return Offsets<int64_t>(a, end, a.children[0]->length, nullptr);
      case TypeId::kListView:
        ARROW_RETURN_NOT_OK(Children(a, depth));
        return ListViews<int32_t>(a, end);
      case TypeId::kLargeListView:
        ARROW_RETURN_NOT_OK(Children(a, depth));
        return ListViews<int64_t>(a, end);
      case TypeId::kFixedSizeList: {
        ARROW_RETURN_NOT_OK(Children(a, depth));
        int64_t need;
        // Every slot up to end takes list_size values: offset 1, length 3 and list size 4 need (1
        // + 3) * 4 = 16.
        if (type.list_size() < 0 || MulOverflows(end, type.list_size(), &need) ||
            a.children[0]->length < need) {
          return Fail(Invalid(type, "values shorter than length * list size"));
        }
        return Ok();
      }
      case TypeId::kStruct:
        ARROW_RETURN_NOT_OK(Children(a, depth));
        for (const auto& c : a.children) {
          // The struct's offset applies to its children as well, so each must reach end and not
          // just length.
          if (c->length < end) return Fail(Invalid(type, "child shorter than the struct"));
        }
        return Ok();
      case TypeId::kSparseUnion:
      case TypeId::kDenseUnion: return Union(a, end, depth);
      case TypeId::kRunEndEncoded: return RunEnds(a, end, depth);
      case TypeId::kDictionary: return Dictionary(a, end, depth);
      default: break;
    }
    const int bits = type.bit_width();
    if (bits <= 0) return Fail(Invalid(type, "unsupported type"));
    return FixedWidth(a, 1, end, bits / 8, "values");
  }

 private:
  // Structural mode tests the bitmap's presence and size, and full mode also counts its bits. A
  // negative count is rejected, so it cannot serve as an "unknown" marker here.
  Result<void> NullCount(const ArrayData& a, int64_t end) {
    const DataType& type = *a.type;
    if (a.null_count < 0 || a.null_count > a.length)
      return Fail(Invalid(type, "invalid null count"));
    const TypeId id = type.id();
    if (id == TypeId::kNull) {
      if (a.null_count != a.length) return Fail(Invalid(type, "null count must equal the length"));
      return Ok();
    }
    // These types have no validity bitmap of their own. For unions buffer 0 holds the type ids, so
    // going on would read those as validity bits.
    if (id == TypeId::kSparseUnion || id == TypeId::kDenseUnion || id == TypeId::kRunEndEncoded) {
      if (a.null_count != 0) return Fail(Invalid(type, "must have a null count of 0"));
      return Ok();
    }
    const uint8_t* bits = BufferData(a, 0);
    if (!full_) {
      if (bits != nullptr && BufferSize(a, 0) < bit_util::BytesForBits(end)) {
        return Fail(Invalid(type, "validity bitmap too short"));
      }
      if (bits == nullptr && a.null_count != 0) {
        return Fail(Invalid(type, "has nulls but no validity bitmap"));
      }
      return Ok();
    }
    if (bits == nullptr) {
      if (a.null_count != 0) return Fail(Invalid(type, "has nulls but no validity bitmap"));
      return Ok();
    }
    if (BufferSize(a, 0) < bit_util::BytesForBits(end)) {
      return Fail(Invalid(type, "validity bitmap too short"));
    }
    if (a.null_count != 0 || a.length > 0) {
      const int64_t nulls = a.length - bit_util::CountSetBits(bits, a.offset, a.length);
      if (nulls != a.null_count) {
        return Fail(Invalid(type, "null count " + Str(a.null_count) + " but the bitmap has " +
                                      Str(nulls) + " nulls"));
      }
    }
    return Ok();
  }

  Result<void> Bits(const ArrayData& a, size_t i, int64_t end, const char* what) {
    if (end > 0 && BufferSize(a, i) < bit_util::BytesForBits(end)) {
      return Fail(Invalid(*a.type, std::string(what) + " buffer too short"));
    }
    return Ok();
  }

  // The overflow test matters because a wrapped product could be small or negative and pass the
  // size comparison.
  Result<void> FixedWidth(const ArrayData& a, size_t i, int64_t end, int64_t width, const char* what) {
    int64_t need;
    if (MulOverflows(end, width, &need) || BufferSize(a, i) < need) {
      return Fail(Invalid(*a.type, std::string(what) + " buffer too short (" + Str(BufferSize(a, i)) +
                                       " bytes for " + Str(end) + " slots of " + Str(width) + ")"));
    }
    return Ok();
  }

  // Offsets of slots [offset, end]: present, monotonic, within [0, limit].
  // Sets *first/*last to the referenced range when asked.
  template <typename O>
  Result<void> Offsets(const ArrayData& a, int64_t end, int64_t limit, int64_t* range) {
    // An empty array may come without an offsets buffer, so nothing is read and the range is
    // empty.
    if (a.length == 0) {
      if (range) range[0] = range[1] = 0;
      return Ok();
    }
    // end + 1 offsets: no buffer can hold them for the last slot there is.
    if (end == std::numeric_limits<int64_t>::max()) {
      return Fail(Invalid(*a.type, "offset + length leaves no room for the last offset"));
    }
    // A slot ends where the next offset begins, so end = 5 takes 6 offsets, or 24 bytes for
    // int32_t.
    ARROW_RETURN_NOT_OK(FixedWidth(a, 1, end + 1, sizeof(O), "offsets"));
    if (!full_) {
      if (range) range[0] = range[1] = 0;
      return Ok();
    }
    const uint8_t* p = BufferData(a, 1);
    int64_t prev = static_cast<int64_t>(bit_util::LoadUnaligned<O>(p, a.offset));
    // Later offsets never decrease, so testing the first against 0 and the last against limit puts
    // all of them in range. A slice may start above 0.
    if (prev < 0 || prev > limit) return Fail(Invalid(*a.type, "first offset out of range"));
    const int64_t first = prev;
    for (int64_t i = a.offset + 1; i <= end; ++i) {
      const int64_t v = static_cast<int64_t>(bit_util::LoadUnaligned<O>(p, i));
      if (v < prev) return Fail(Invalid(*a.type, "offsets are not monotonic at slot " + Str(i)));
      prev = v;
    }
    if (prev > limit) {
      return Fail(
          Invalid(*a.type, "last offset " + Str(prev) + " beyond the values (" + Str(limit) + ")"));
    }
    if (range) {
      range[0] = first;
      range[1] = prev;
    }
    return Ok();
  }

  template <typename O>
  Result<void> Binary(const ArrayData& a, int64_t end, bool utf8) {
    int64_t range[2];
    ARROW_RETURN_NOT_OK(Offsets<O>(a, end, BufferSize(a, 2), range));
    if (!full_ || !utf8 || range[1] == range[0]) return Ok();
    const uint8_t* data = BufferData(a, 2);
    if (!IsValidUtf8(data + range[0], static_cast<size_t>(range[1] - range[0]))) {
      return Fail(Invalid(*a.type, "invalid UTF-8 data"));
    }
    // The whole range is valid; each value is when no value starts inside a
    // multi-byte sequence.
    const uint8_t* p = BufferData(a, 1);
    // Starts at the second value, since the first begins where the checked range does. For bytes
    // C3 A9 with offsets 0, 1, 2 the range is valid, but value 1 starts at A9 and is refused.
    for (int64_t i = a.offset + 1; i < end; ++i) {
      const int64_t v = static_cast<int64_t>(bit_util::LoadUnaligned<O>(p, i));
      // A trailing empty value starts at range[1], possibly one past the buffer, so the bound is
      // tested before data[v] is read.
      if (v < range[1] && IsContinuation(data[v])) {
        return Fail(Invalid(*a.type, "invalid UTF-8 in value " + Str(i - a.offset)));
      }
    }
    return Ok();
  }

  // Each view is 16 bytes: a 4-byte length, then either up to 12 bytes of inline data or a 4-byte
  // prefix, a buffer index and an offset. memcpy reads the integers without needing alignment.
  Result<void> Views(const ArrayData& a, int64_t end, bool utf8) {
    ARROW_RETURN_NOT_OK(FixedWidth(a, 1, end, 16, "views"));
    if (!full_) return Ok();
    const uint8_t* views = BufferData(a, 1);
    // Buffers 0 and 1 are validity and views, so index 0 in a view means buffers[2].
    const int64_t data_buffers = static_cast<int64_t>(a.buffers.size()) - 2;
    for (int64_t i = a.offset; i < end; ++i) {
      if (!a.IsValid(i - a.offset)) continue;
      const uint8_t* v = views + i * 16;
      int32_t length;
      std::memcpy(&length, v, 4);
      if (length < 0) return Fail(Invalid(*a.type, "negative view length"));
      const uint8_t* bytes;
      if (length <= 12) {
        bytes = v + 4;
      } else {
        int32_t index, offset;
        std::memcpy(&index, v + 8, 4);
        std::memcpy(&offset, v + 12, 4);
        if (index < 0 || index >= data_buffers) {
          return Fail(Invalid(*a.type, "view names buffer " + Str(index) + " of " + Str(data_buffers)));
        }
        const size_t b = static_cast<size_t>(index) + 2;
        // The sum is widened because offset + length can exceed int32_t. This test must precede
        // the memcmp, which reads 4 bytes from the data buffer.
        if (offset < 0 || int64_t{offset} + length > BufferSize(a, b)) {
          return Fail(Invalid(*a.type, "view out of its buffer's range"));
        }
        bytes = BufferData(a, b) + offset;
        if (std::memcmp(bytes, v + 4, 4) != 0) {
          return Fail(Invalid(*a.type, "view prefix does not match its data"));
        }
      }
      if (utf8 && !IsValidUtf8(bytes, static_cast<size_t>(length))) {
        return Fail(Invalid(*a.type, "invalid UTF-8 in value " + Str(i - a.offset)));
      }
    }
    return Ok();
  }

  // Unlike plain lists, list views may overlap or go backwards, so each valid slot is checked
  // alone and no extra offset is needed at the end.
  template <typename O>
  Result<void> ListViews(const ArrayData& a, int64_t end) {
    ARROW_RETURN_NOT_OK(FixedWidth(a, 1, end, sizeof(O), "offsets"));
    ARROW_RETURN_NOT_OK(FixedWidth(a, 2, end, sizeof(O), "sizes"));
    if (!full_) return Ok();
    const int64_t limit = a.children[0]->length;
    for (int64_t i = a.offset; i < end; ++i) {
      if (!a.IsValid(i - a.offset)) continue;
      const int64_t o = static_cast<int64_t>(bit_util::LoadUnaligned<O>(BufferData(a, 1), i));
      const int64_t s = static_cast<int64_t>(bit_util::LoadUnaligned<O>(BufferData(a, 2), i));
      // s > limit - o stands for o + s > limit without an addition that could overflow. With limit
      // 10, o = 8 and s = 3, 3 > 2 is refused.
      if (o < 0 || s < 0 || o > limit || s > limit - o) {
        return Fail(Invalid(*a.type, "list view out of the values' range"));
      }
    }
    return Ok();
  }

  Result<void> Children(const ArrayData& a, int depth) {
    for (const auto& c : a.children) ARROW_RETURN_NOT_OK(Validate(*c, depth + 1));
    return Ok();
  }

  Result<void> Union(const ArrayData& a, int64_t end, int depth) {
    const DataType& type = *a.type;
    ARROW_RETURN_NOT_OK(Children(a, depth));
    // Maps a type code to a child position, with -1 for unlisted codes. Codes {5, 7} give
    // child_of[5] = 0 and child_of[7] = 1, so a slot with code 6 is refused.
    int child_of[128];
    for (int& c : child_of) c = -1;
    for (size_t k = 0; k < type.type_ids().size(); ++k) {
      const int8_t code = type.type_ids()[k];
      if (code < 0) return Fail(Invalid(type, "negative type code"));
      child_of[code] = static_cast<int>(k);
    }
    ARROW_RETURN_NOT_OK(FixedWidth(a, 0, end, 1, "type ids"));
    const bool dense = type.id() == TypeId::kDenseUnion;
    if (dense) ARROW_RETURN_NOT_OK(FixedWidth(a, 1, end, 4, "offsets"));
    // A sparse union reads slot i at position i of the chosen child, so every child must reach
    // end; a dense one goes through offsets instead.
    if (!dense) {
      for (const auto& c : a.children) {
        if (c->length < end) return Fail(Invalid(type, "child shorter than the union"));
      }
    }
    if (!full_) return Ok();
    const uint8_t* codes = BufferData(a, 0);
    // Offsets into each child of a dense union never decrease.
    int32_t last_offset[128];
    for (int32_t& o : last_offset) o = 0;
    for (int64_t i = a.offset; i < end; ++i) {
      const int8_t code = static_cast<int8_t>(codes[i]);
      if (code < 0 || child_of[code] < 0) {
        return Fail(Invalid(type, "invalid type id " + Str(code) + " at slot " + Str(i - a.offset)));
      }
      if (dense) {
        const int child = child_of[code];
        const int32_t o = bit_util::LoadUnaligned<int32_t>(BufferData(a, 1), i);
        if (o < 0 || o >= a.children[static_cast<size_t>(child)]->length) {
          return Fail(Invalid(type, "dense union offset out of range at slot " + Str(i - a.offset)));
        }
        // Equal offsets pass; just a decrease is refused. Starting from 0 lets a child's first
        // slot use any offset in range.
        if (o < last_offset[child]) {
          return Fail(Invalid(type, "dense union offsets into child " + Str(child) +
                                        " decrease at slot " + Str(i - a.offset)));
        }
        last_offset[child] = o;
      }
    }
    return Ok();
  }

  // Run ends count from the start of the unsliced array, so the last must reach end. Ends {3, 5,
  // 9} cover offset 4 with length 4 (end 8) but not with length 6 (end 10). Starting prev at 0
  // forces the first end to be at least 1.
  template <typename R>
  Result<void> RunEndValues(const ArrayData& a, const ArrayData& ends, int64_t end) {
    const uint8_t* p = BufferData(ends, 1);
    int64_t prev = 0;
    for (int64_t i = 0; i < ends.length; ++i) {
      // The ends child can have an offset of its own, which is added here; the parent's offset is
      // not.
      const int64_t v = static_cast<int64_t>(bit_util::LoadUnaligned<R>(p, ends.offset + i));
      if (v <= prev) return Fail(Invalid(*a.type, "run ends must be positive and increasing"));
      prev = v;
    }
    if (a.length > 0 && prev < end)
      return Fail(Invalid(*a.type, "run ends do not cover the array"));
    return Ok();
  }

  Result<void> RunEnds(const ArrayData& a, int64_t end, int depth) {
    ARROW_RETURN_NOT_OK(Children(a, depth));
    const ArrayData& ends = *a.children[0];
    if (ends.null_count != 0) return Fail(Invalid(*a.type, "run ends must not be null"));
    if (a.children[1]->length < ends.length) {
      return Fail(Invalid(*a.type, "fewer values than runs"));
    }
    if (!full_) return Ok();
    switch (ends.type->id()) {
      case TypeId::kInt16: return RunEndValues<int16_t>(a, ends, end);
      case TypeId::kInt32: return RunEndValues<int32_t>(a, ends, end);
      case TypeId::kInt64: return RunEndValues<int64_t>(a, ends, end);
      default: return Fail(Invalid(*a.type, "run ends must be Int16, Int32 or Int64"));
    }
  }

  // The sign test comes before the cast, so one comparison serves signed and unsigned index types,
  // including uint64_t values above the int64_t maximum. A dictionary of 3 values accepts 0 to 2,
  // and null slots are skipped.
  template <typename I>
  Result<void> Indices(const ArrayData& a, int64_t end, int64_t size) {
    const uint8_t* p = BufferData(a, 1);
    for (int64_t i = a.offset; i < end; ++i) {
      if (!a.IsValid(i - a.offset)) continue;
      const I v = bit_util::LoadUnaligned<I>(p, i);
      if (v < 0 || static_cast<uint64_t>(v) >= static_cast<uint64_t>(size)) {
        return Fail(Invalid(*a.type, "index " + std::to_string(v) + " at slot " + Str(i - a.offset) +
                                         " outside the dictionary of " + Str(size)));
      }
    }
    return Ok();
  }

  Result<void> Dictionary(const ArrayData& a, int64_t end, int depth) {
    const DataType& type = *a.type;
    if (!a.dictionary) return Fail(Invalid(type, "missing dictionary"));
    if (!a.dictionary->type || !a.dictionary->type->Equals(*type.value_type())) {
      return Fail(Invalid(type, "dictionary of the wrong type"));
    }
    // Structural mode always descends into the dictionary; in full mode check_dictionary_values
    // decides.
    if (options_.check_dictionary_values || !full_) {
      ARROW_RETURN_NOT_OK(Validate(*a.dictionary, depth + 1));
    }
    const DataType& index = *type.index_type();
    ARROW_RETURN_NOT_OK(FixedWidth(a, 1, end, index.bit_width() / 8, "indices"));
    const int64_t size = a.dictionary->length;
    if (!full_) return Ok();
    switch (index.id()) {
      case TypeId::kInt8: return Indices<int8_t>(a, end, size);
      case TypeId::kInt16: return Indices<int16_t>(a, end, size);
      case TypeId::kInt32: return Indices<int32_t>(a, end, size);
      case TypeId::kInt64: return Indices<int64_t>(a, end, size);
      case TypeId::kUInt8: return Indices<uint8_t>(a, end, size);
      case TypeId::kUInt16: return Indices<uint16_t>(a, end, size);
      case TypeId::kUInt32: return Indices<uint32_t>(a, end, size);
      case TypeId::kUInt64: return Indices<uint64_t>(a, end, size);
      default: return Fail(Invalid(type, "dictionary indices must be integers"));
    }
  }

  const ValidateOptions& options_;
  bool full_;
};

}  // namespace

Result<void> ValidateFull(const ArrayData& data, const ValidateOptions& options) {
  return Validator(options, true).Validate(data, 0);
}

// The default options live until the function returns, long enough for the Validator's reference.
// Offsets, indices and UTF-8 are not examined in this mode; use ValidateFull() for those.
Result<void> Validate(const ArrayData& data) {
  const ValidateOptions options;
  return Validator(options, false).Validate(data, 0);
}

}  // namespace arrow
