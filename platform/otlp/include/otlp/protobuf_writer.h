// ProtobufWriter: appends protocol-buffer wire format to a byte string.
//
// Write-only and just large enough for the trace export request: varints,
// 64-bit fixed and double fields, length-delimited bytes and nested
// messages. Fields are written in the order the caller gives; zero values
// are written too, so callers skip the defaults they want left out.
//
//   ProtobufWriter w;
//   auto span = w.BeginMessage(2);   // field 2, a nested message
//   w.Bytes(1, trace_id);
//   w.EndMessage(span);
//
// A nested message's length prefix is reserved at its widest and closed up
// when it ends, so every length comes out in its shortest form as any
// other encoder would write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace otlp {

class ProtobufWriter {
 public:
  // Where a nested message began; pass it back to EndMessage.
  struct Mark {
    size_t prefix_at = 0;
  };

  void Varint(uint32_t field, uint64_t value);
  // int64 as protocol buffers carry it: two's complement in a varint.
  void Int64(uint32_t field, int64_t value) { Varint(field, static_cast<uint64_t>(value)); }
  void Bool(uint32_t field, bool value) { Varint(field, value ? 1 : 0); }
  void Fixed64(uint32_t field, uint64_t value);
  void Double(uint32_t field, double value);
  // Length-delimited: string, bytes or an already encoded message.
  void Bytes(uint32_t field, std::string_view value);

  // Messages may nest to any depth; each Begin must be closed by its End,
  // innermost first.
  Mark BeginMessage(uint32_t field);
  void EndMessage(Mark mark);

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void Tag(uint32_t field, uint32_t wire_type);
  void RawVarint(uint64_t value);
  void RawFixed64(uint64_t value);

  std::string out_;
};

}  // namespace otlp
