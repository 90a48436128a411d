/*
 * Turns a bind cursor into compact JSON bytes and back. Encoding writes an object by hand in a
 * fixed key order and refuses strings that are not valid UTF-8. Decoding accepts either such an
 * object, with its keys in any order, or an array of the three values in the encoder's order. A
 * slot tells the SAX reader which field the next value at depth 1 belongs to: in an object the key
 * sets it, in an array the count of values read so far. ReadCursor then checks that no field is
 * absent.
 */
#include "corvane_server/service/bind_cursor.h"

#include <nlohmann/json.hpp>

#include "tazu_rpc/strict_json.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace corvane_server::service {
namespace {

// Appends `text` as a JSON string. Control characters, '"' and '\\' are
// escaped; other bytes must form valid UTF-8 and are copied as they are.
bool AppendJsonString(std::vector<uint8_t>& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.push_back('\\'), out.push_back('"'); break;
        case '\\': out.push_back('\\'), out.push_back('\\'); break;
        case '\n': out.push_back('\\'), out.push_back('n'); break;
        case '\r': out.push_back('\\'), out.push_back('r'); break;
        case '\t': out.push_back('\\'), out.push_back('t'); break;
        default:
          // Control characters without a short form are written with four hex digits: byte 0x1F
          // gives the high digit 1 and the low digit f after the zeros.
          if (c < 0x20) {
            for (char e : {'\\', 'u', '0', '0'}) out.push_back(e);
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(c);
          }
      }
      ++i;
      continue;
    }
    size_t extra;
    uint32_t min;
    uint32_t cp;
    // The lead byte fixes the sequence length, and min is the smallest code point that needs that
    // length. A stray continuation byte such as 0x80 matches no branch and is refused.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must lie inside the text. With a two-byte lead as the last byte, 1 <= 1
    // holds and the text is refused before anything is read past its end.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. For example, C0 AF yields 0x2F,
    // which is below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(i),
               text.begin() + static_cast<ptrdiff_t>(i + extra + 1));
    i += extra + 1;
  }
  out.push_back('"');
  return true;
}

void AppendRaw(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A SAX reader of one cursor. It keeps no document: values of unknown keys
// are walked and dropped, so input of any size costs only the depth stack.
// The three known values are taken only at depth 1 (directly inside the top
// object or array); the strict base refuses repeated member names and keeps
// the first fault.
class CursorSax final : public tazu_rpc::json::StrictSax {
 public:
  // Empty until the value has been read, which tells an absent field from an empty string or a
  // zero.
  std::optional<std::string> session_id;
  std::optional<std::string> upload_id;
  std::optional<uint64_t> max_bytes;
  bool top_is_array = false;
  size_t array_items = 0;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  // The parser reports integers with a minus sign here and the others through number_unsigned, so
  // in the max_bytes slot this is an error.
  bool number_integer(number_integer_t value) override {
    if (at_value_slot() && slot_ == Slot::kMaxBytes) {
      return fail("max_bytes must be an integer from 0 to 18446744073709551615, got " +
                  std::to_string(value));
    }
    return scalar("a number");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (at_value_slot() && slot_ == Slot::kMaxBytes) {
      max_bytes = value;
      return done_value();
    }
    return scalar("a number");
  }
  // Besides fractions and exponents, integers too large for 64 bits arrive here, such as
  // 18446744073709551616. The message quotes the source text because the double may have lost
  // digits.
  bool number_float(number_float_t, const string_t& text) override {
    if (at_value_slot() && slot_ == Slot::kMaxBytes) {
      return fail("max_bytes must be an integer from 0 to 18446744073709551615, got " + text);
    }
    return scalar("a number");
  }
  bool string(string_t& value) override {
    if (at_value_slot() && slot_ == Slot::kSessionId) {
      session_id = std::move(value);
      return done_value();
    }
    if (at_value_slot() && slot_ == Slot::kUploadId) {
      upload_id = std::move(value);
      return done_value();
    }
    return scalar("a string");
  }

  bool start_object(std::size_t n) override {
    // This check must come before the base call, which raises the depth: it judges the object as a
    // value of the level that encloses it.
    if (!open("an object")) return false;
    return StrictSax::start_object(n);
  }
  bool key(string_t& name) override {
    if (!StrictSax::key(name)) return false;
    // Keys of nested objects must leave the slot alone. In {"x":{"session_id":1}} the inner name
    // sits at depth 2 and is dropped along with x.
    if (depth() == 1) {
      if (name == "session_id") {
        slot_ = Slot::kSessionId;
      } else if (name == "upload_id") {
        slot_ = Slot::kUploadId;
      } else if (name == "max_bytes") {
        slot_ = Slot::kMaxBytes;
      } else {
        slot_ = Slot::kUnknown;
      }
    }
    return true;
  }
  // The base call comes first because it lowers the depth, and close() needs the depth of the
  // enclosing level.
  bool end_object() override { return StrictSax::end_object() && close(); }
  bool start_array(std::size_t n) override {
    if (!open("an array")) return false;
    if (!StrictSax::start_array(n)) return false;
    // The base has already raised the depth, so 1 here means the top array itself, whose first
    // value is session_id.
    if (depth() == 1) {
      top_is_array = true;
      slot_ = Slot::kSessionId;
    }
    return true;
  }
  bool end_array() override { return StrictSax::end_array() && close(); }

 private:
  enum class Slot { kNone, kSessionId, kUploadId, kMaxBytes, kUnknown, kExtra };

  // Whether the value being read sits directly in the top object or array.
  bool at_value_slot() const { return depth() == 1; }

  static std::string_view SlotName(Slot slot) {
    switch (slot) {
      case Slot::kSessionId: return "session_id";
      case Slot::kUploadId: return "upload_id";
      case Slot::kMaxBytes: return "max_bytes";
      default: return "";
    }
  }

  // A value at depth 1 that is not what the slot wants.
  bool wrong_type(std::string_view got) {
    const bool wants_string = slot_ == Slot::kSessionId || slot_ == Slot::kUploadId;
    return fail(std::string(SlotName(slot_)) + " must be " +
                (wants_string ? "a string" : "an unsigned integer") + ", got " + std::string(got));
  }

  // Takes the values that no typed slot claimed. At depth 0 the value is the entire document and
  // is refused; below depth 1 it belongs to an unknown key and is ignored.
  bool scalar(std::string_view what) {
    if (depth() == 0)
      return fail("a bind cursor must be a JSON object or array, got " + std::string(what));
    if (at_value_slot()) {
      if (slot_ == Slot::kExtra) return fail("too many values in the bind cursor array");
      if (slot_ != Slot::kUnknown) return wrong_type(what);
      return done_value();
    }
    return true;
  }

  // Only an unknown key may hold a container. Arrays have no unknown slot, so [[]] fails with
  // session_id having the wrong type.
  bool open(std::string_view what) {
    if (at_value_slot()) {
      if (slot_ == Slot::kExtra) return fail("too many values in the bind cursor array");
      if (slot_ != Slot::kUnknown) return wrong_type(what);
    }
    return true;
  }

  // A container closed; when it sat at depth 1 it was one value there.
  bool close() {
    if (depth() == 1) return done_value();
    return true;
  }

  // One value at depth 1 has been read: advance the array position.
  bool done_value() {
    if (depth() == 1 && in_array()) {
      ++array_items;
      // After one value the slot is upload_id, after two max_bytes. After three it is kExtra,
      // which makes a fourth value fail before it is counted.
      slot_ = array_items == 1   ? Slot::kUploadId
              : array_items == 2 ? Slot::kMaxBytes
                                 : Slot::kExtra;
    }
    return true;
  }

  Slot slot_ = Slot::kNone;
};

tazu_rpc::Result<BindCursor> ReadCursor(std::span<const uint8_t> bytes) {
  CursorSax sax;
  const std::optional<std::string> error = tazu_rpc::json::RunStrict(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sax);
  auto fault = [](std::string message) {
    return tazu_rpc::errors::Fail("ProtocolError", "decode bind cursor: " + message);
  };
  if (error) return fault(*error);
  // Surplus values have already stopped the parse, so this catches short arrays: ["a"] arrives
  // with a count of 1.
  if (sax.top_is_array && sax.array_items != 3) {
    return fault("expected an array of 3 values, got " + std::to_string(sax.array_items));
  }
  if (!sax.session_id) return fault("missing field `session_id`");
  if (!sax.upload_id) return fault("missing field `upload_id`");
  if (!sax.max_bytes) return fault("missing field `max_bytes`");
  return BindCursor{std::move(*sax.session_id), std::move(*sax.upload_id), *sax.max_bytes};
}

}  // namespace

tazu_rpc::Result<std::vector<uint8_t>> BindCursor::encode() const {
  std::vector<uint8_t> out;
  out.reserve(128);
  AppendRaw(out, "{\"session_id\":");
  if (!AppendJsonString(out, session_id)) {
    return tazu_rpc::errors::Fail("RuntimeError", "encode bind cursor: session_id is not valid UTF-8");
  }
  AppendRaw(out, ",\"upload_id\":");
  if (!AppendJsonString(out, upload_id)) {
    return tazu_rpc::errors::Fail("RuntimeError", "encode bind cursor: upload_id is not valid UTF-8");
  }
  AppendRaw(out, ",\"max_bytes\":");
  // A uint64_t has at most 20 decimal digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), max_bytes).ptr;
  out.insert(out.end(), digits, end);
  out.push_back('}');
  return out;
}

tazu_rpc::Result<BindCursor> BindCursor::decode(std::span<const uint8_t> bytes) {
  return ReadCursor(bytes);
}

}  // namespace corvane_server::service
