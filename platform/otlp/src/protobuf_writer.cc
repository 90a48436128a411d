/*
 * Appends protobuf wire format to one growing string. Scalar and byte fields are a tag followed by
 * the value; nested messages reserve room for their length, and closing them fills it in and
 * removes the unused bytes. Nested messages must be closed innermost first, since closing one
 * shifts the bytes after its prefix.
 */
#include "otlp/protobuf_writer.h"

#include <bit>
#include <cstring>

namespace otlp {
namespace {

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;

// A nested message's length is reserved at five bytes: no message we write
// comes near 4 GiB.
constexpr size_t kReservedLengthBytes = 5;

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

// Emits seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02. A full 64-bit value needs ten bytes, the buffer's size.
void ProtobufWriter::RawVarint(uint64_t value) {
  char buffer[10];
  size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<char>(value);
  out_.append(buffer, n);
}

// Shifting gives little-endian output whatever the host's byte order.
void ProtobufWriter::RawFixed64(uint64_t value) {
  char buffer[8];
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out_.append(buffer, 8);
}

void ProtobufWriter::Tag(uint32_t field, uint32_t wire_type) {
  RawVarint((static_cast<uint64_t>(field) << 3) | wire_type);
}

void ProtobufWriter::Varint(uint32_t field, uint64_t value) {
  Tag(field, kWireVarint);
  RawVarint(value);
}

void ProtobufWriter::Fixed64(uint32_t field, uint64_t value) {
  Tag(field, kWireFixed64);
  RawFixed64(value);
}

void ProtobufWriter::Double(uint32_t field, double value) {
  Tag(field, kWireFixed64);
  RawFixed64(std::bit_cast<uint64_t>(value));
}

void ProtobufWriter::Bytes(uint32_t field, std::string_view value) {
  Tag(field, kWireLengthDelimited);
  RawVarint(value.size());
  out_.append(value);
}

// The mark is an offset, not a pointer, because later appends may reallocate the string.
ProtobufWriter::Mark ProtobufWriter::BeginMessage(uint32_t field) {
  Tag(field, kWireLengthDelimited);
  Mark mark{out_.size()};
  out_.append(kReservedLengthBytes, '\0');
  return mark;
}

// For a 200-byte body the length takes two bytes, C8 01, so the body moves left by three and the
// string shrinks by three. An empty body leaves a single zero byte.
void ProtobufWriter::EndMessage(Mark mark) {
  const size_t body_at = mark.prefix_at + kReservedLengthBytes;
  const uint64_t length = out_.size() - body_at;
  const size_t prefix_size = VarintSize(length);
  char* base = out_.data();
  if (prefix_size < kReservedLengthBytes) {
    std::memmove(base + mark.prefix_at + prefix_size, base + body_at, length);
    out_.resize(out_.size() - (kReservedLengthBytes - prefix_size));
    base = out_.data();
  }
  uint64_t value = length;
  size_t at = mark.prefix_at;
  while (value >= 0x80) {
    base[at++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  base[at] = static_cast<char>(value);
}

}  // namespace otlp
