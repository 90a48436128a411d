/*
 * Joins a dictionary's first values and its deltas into one array. Until the first Append, Values
 * returns the first array as it came; from then on growing_ is set and each part passes through
 * AppendPart. That method opens room in the buffers, writes the rows, and then moves the sizes and
 * counts forward. Values takes a View of each buffer it uses and caches the array until the next
 * Append. A View marks its bytes as viewed, which makes a later Open that would overwrite them
 * copy first.
 */
#include "ipc/growing_dictionary.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "arrow/bit_util.h"

namespace arrow::ipc::internal {

namespace {

// Sorts types by what an append has to copy: nothing, bits, whole bytes of one width, or offsets
// of 32 or 64 bits with their data.
enum class Layout { kNull, kBits, kFixed, kBinary32, kBinary64 };

Layout LayoutOf(const DataType& type) {
  switch (type.id()) {
    case TypeId::kNull: return Layout::kNull;
    case TypeId::kBoolean: return Layout::kBits;
    case TypeId::kBinary:
    case TypeId::kUtf8: return Layout::kBinary32;
    case TypeId::kLargeBinary:
    case TypeId::kLargeUtf8: return Layout::kBinary64;
    // Catches types that cannot be appended as well, so CheckAppendable has to pass before
    // AppendPart relies on kFixed.
    default: return Layout::kFixed;
  }
}

const uint8_t kNoBytes[1] = {0};

}  // namespace

Result<void> GrowingDictionary::CheckAppendable(const DataType& type) {
  if (LayoutOf(type) != Layout::kFixed) return Ok();
  const int bits = type.bit_width();
  // AppendPart copies fixed values as whole bytes, which needs a positive width divisible by 8.
  // Dictionary types are refused whatever their width, because only the keys would be copied and
  // not the values they refer to.
  if (bits <= 0 || bits % 8 != 0 || type.id() == TypeId::kDictionary) {
    return Fail(Error::NotYetImplemented("dictionary delta of type " + type.ToString()));
  }
  return Ok();
}

Result<uint8_t*> GrowingDictionary::Growable::Open(int64_t at, int64_t end) {
  const int64_t capacity = allocation_ ? allocation_->size() : 0;
  // Writing in place needs both enough room and a start at or past the viewed bytes.
  if (allocation_ && end <= capacity && at >= viewed_) return allocation_->mutable_data();
  // Room runs out: double it. A viewed byte must be written: copy into
  // room of the same size, so that repeated copies do not inflate it.
  int64_t room = std::max<int64_t>(capacity, 64);
  if (end > room) {
    // From a capacity of 64, an end of 65 gives 128 bytes and an end of 300 gives 300. The test
    // against half the maximum keeps the doubling from exceeding kMaxAllocationSize.
    room = std::max(end, capacity <= kMaxAllocationSize / 2 ? capacity * 2 : kMaxAllocationSize);
  }
  ARROW_ASSIGN_OR_RETURN(std::shared_ptr<Buffer> fresh, Buffer::Allocate(room));
  if (size_ > 0)
    std::memcpy(fresh->mutable_data(), allocation_->data(), static_cast<size_t>(size_));
  allocation_ = std::move(fresh);
  // No view covers the fresh allocation yet, so its bytes may be written anywhere.
  viewed_ = 0;
  return allocation_->mutable_data();
}

BufferPtr GrowingDictionary::Growable::View() {
  // Nothing was allocated, so the empty view gets a real address instead of a null one.
  if (!allocation_) return Buffer::Wrap(nullptr, kNoBytes, 0);
  // Recorded at every handout; from here on an Open that starts below this size moves to a new
  // allocation.
  viewed_ = size_;
  return allocation_->Slice(0, size_);
}

int64_t GrowingDictionary::length() const {
  return growing_ ? length_ : (first_ ? first_->length : 0);
}

Result<void> GrowingDictionary::Append(const ArrayData& delta) {
  if (!growing_) {
    // The first values move into growable buffers at the first delta.
    type_ = first_->type;
    growing_ = true;
    ArrayDataPtr first = std::move(first_);
    ARROW_RETURN_NOT_OK(AppendPart(*first));
  }
  // The cached array ends at the old length. Holders keep their copy of the pointer, and the next
  // Values call builds a longer array.
  cached_.reset();
  return AppendPart(delta);
}

Result<void> GrowingDictionary::AppendPart(const ArrayData& part) {
  const int64_t n = part.length;
  if (n == 0) return Ok();
  const Layout layout = LayoutOf(*type_);
  // Every buffer gets its room before anything is written, so a failed
  // allocation leaves the dictionary as it was.
  const bool validity = layout != Layout::kNull && (has_validity_ || part.null_count > 0);
  const int64_t bits_end = bit_util::BytesForBits(length_ + n);
  uint8_t* validity_bits = nullptr;
  if (validity) {
    // Without a bitmap so far, writing starts at byte 0, since the earlier rows need their bits
    // too. Otherwise it starts at the byte of the next bit: with 10 rows that is byte 1, which
    // already holds two bits, so Open copies the buffer if that byte was viewed.
    ARROW_ASSIGN_OR_RETURN(validity_bits, validity_.Open(has_validity_ ? length_ / 8 : 0, bits_end));
  }
  uint8_t* values = nullptr;
  uint8_t* data = nullptr;
  int64_t first = 0, last = 0, width = 0;
  switch (layout) {
    case Layout::kNull: break;
    case Layout::kBits: {
      ARROW_ASSIGN_OR_RETURN(values, values_.Open(length_ / 8, bits_end));
      break;
    }
    case Layout::kFixed: {
      width = type_->bit_width() / 8;
      ARROW_ASSIGN_OR_RETURN(values, values_.Open(length_ * width, (length_ + n) * width));
      break;
    }
    case Layout::kBinary32:
    case Layout::kBinary64: {
      width = layout == Layout::kBinary32 ? 4 : 8;
      const uint8_t* offsets = part.buffers[1]->data();
      // A sliced part may start at an offset above 0, so its data is the range from `first` to
      // `last`.
      first = layout == Layout::kBinary32 ? bit_util::LoadUnaligned<int32_t>(offsets, part.offset)
                                          : bit_util::LoadUnaligned<int64_t>(offsets, part.offset);
      last = layout == Layout::kBinary32 ? bit_util::LoadUnaligned<int32_t>(offsets, part.offset + n)
                                         : bit_util::LoadUnaligned<int64_t>(offsets, part.offset + n);
      const int64_t most = layout == Layout::kBinary32 ? std::numeric_limits<int32_t>::max()
                                                       : std::numeric_limits<int64_t>::max();
      // Offsets of a validated array do not decrease, so the last is the largest.
      if (last - first > most - data_.size()) {
        return Fail(Error::InvalidArgument("concatenated values exceed the offset type"));
      }
      // Entry length_ ends the rows so far (and is viewed); the new ones follow.
      const int64_t at = length_ > 0 ? (length_ + 1) * width : 0;
      ARROW_ASSIGN_OR_RETURN(values, values_.Open(at, (length_ + 1 + n) * width));
      // When the new values are all empty, `data` stays null and the copy below is skipped.
      if (last > first) {
        ARROW_ASSIGN_OR_RETURN(data, data_.Open(data_.size(), data_.size() + last - first));
      }
      break;
    }
  }

  if (validity) {
    if (!has_validity_) {
      // The rows so far had no nulls.
      for (int64_t i = 0; i < length_; ++i) bit_util::SetBit(validity_bits, i);
      has_validity_ = true;
    }
    if (const uint8_t* source = part.validity()) {
      bit_util::CopyBitmap(source, part.offset, n, validity_bits, length_);
    } else {
      // A part without a bitmap has no nulls, so its rows are marked valid.
      for (int64_t i = 0; i < n; ++i) bit_util::SetBit(validity_bits, length_ + i);
    }
    validity_.set_size(bits_end);
  }
  switch (layout) {
    case Layout::kNull: break;
    case Layout::kBits:
      bit_util::CopyBitmap(part.buffers[1]->data(), part.offset, n, values, length_);
      values_.set_size(bits_end);
      break;
    case Layout::kFixed:
      std::memcpy(values + length_ * width, part.buffers[1]->data() + part.offset * width,
                  static_cast<size_t>(n * width));
      values_.set_size((length_ + n) * width);
      break;
    case Layout::kBinary32:
    case Layout::kBinary64: {
      const int64_t total = data_.size();
      const uint8_t* offsets = part.buffers[1]->data();
      // Offsets are rebased onto the data already held: with 20 bytes so far, first 5 and an
      // offset of 9, the stored value is 20 + 9 - 5 = 24.
      for (int64_t i = 0; i <= n; ++i) {
        if (i == 0 && length_ > 0) continue;  // the end of the rows so far
        if (layout == Layout::kBinary32) {
          const int64_t v = bit_util::LoadUnaligned<int32_t>(offsets, part.offset + i);
          bit_util::StoreUnaligned<int32_t>(values, length_ + i, static_cast<int32_t>(total + v - first));
        } else {
          const int64_t v = bit_util::LoadUnaligned<int64_t>(offsets, part.offset + i);
          bit_util::StoreUnaligned<int64_t>(values, length_ + i, total + v - first);
        }
      }
      values_.set_size((length_ + 1 + n) * width);
      if (data != nullptr) {
        std::memcpy(data + total, part.buffers[2]->data() + first, static_cast<size_t>(last - first));
        data_.set_size(total + last - first);
      }
      break;
    }
  }
  // Moved last, because the writes above use length_ as the number of rows before this part.
  length_ += n;
  // Each row of the Null layout is a null, whatever count the part carries.
  null_count_ += layout == Layout::kNull ? n : part.null_count;
  return Ok();
}

ArrayDataPtr GrowingDictionary::Values() {
  if (!growing_) return first_;
  if (cached_) return cached_;
  const Layout layout = LayoutOf(*type_);
  if (layout == Layout::kNull) {
    cached_ = ArrayData::Make(type_, length_, {}, length_);
    return cached_;
  }
  // A null validity buffer stands for a dictionary in which no row is null.
  std::vector<BufferPtr> buffers{has_validity_ ? validity_.View() : nullptr, values_.View()};
  if (layout == Layout::kBinary32 || layout == Layout::kBinary64) buffers.push_back(data_.View());
  cached_ = ArrayData::Make(type_, length_, std::move(buffers), null_count_);
  return cached_;
}

}  // namespace arrow::ipc::internal
