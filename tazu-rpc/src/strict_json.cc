/*
 * Parses JSON while refusing duplicate member names and excessive nesting. The parser drives
 * StrictSax, which keeps one frame per open container, and DomSax builds the document on top of
 * those checks. A callback that returns false stops the parse, and RunStrict turns the outcome
 * into an error text or nothing.
 */
#include "tazu_rpc/strict_json.h"

#include <exception>
#include <utility>

namespace tazu_rpc::json {
namespace {

using Json = nlohmann::json;

// The parser's fault without the "last read" text it would quote.
std::string DescribeParseError(std::size_t position, const nlohmann::detail::exception& ex) {
  std::string_view kind;
  switch (ex.id) {
    case 101: kind = "syntax error"; break;
    case 102:
    case 103: kind = "invalid \\u escape"; break;
    // Other faults end here, such as the out-of-range error for a number like 1e999.
    default: kind = "invalid JSON"; break;
  }
  // Positions count from 1 past the offending byte; offsets from 0.
  const std::size_t offset = position > 0 ? position - 1 : 0;
  return std::string(kind) + " at byte " + std::to_string(offset);
}

// Builds the document while the base checks it.
class DomSax final : public StrictSax {
 public:
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }

  bool start_object(std::size_t n) override {
    // The base checks first, so a container nested too deep is never added to the document.
    if (!StrictSax::start_object(n)) return false;
    return open(Json::object());
  }
  bool start_array(std::size_t n) override {
    if (!StrictSax::start_array(n)) return false;
    return open(Json::array());
  }
  bool key(string_t& name) override {
    if (!StrictSax::key(name)) return false;
    // One pending name is enough: the value follows its key at once, and place uses the name
    // before a nested object can overwrite it.
    pending_key_ = name;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return StrictSax::end_object();
  }
  bool end_array() override {
    open_.pop_back();
    return StrictSax::end_array();
  }

 private:
  // Places `value` in the innermost open container (or at the root) and
  // returns where it landed.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  // Pointers to the open containers, outermost first. They stay valid because only the innermost
  // one grows, and a parent takes its next child only after this one is closed and popped.
  std::vector<Json*> open_;
  std::string pending_key_;
};

}  // namespace

bool StrictSax::start_object(std::size_t) {
  // Exactly kMaxStrictDepth containers may be open at once; objects and arrays share the count.
  if (frames_.size() >= kMaxStrictDepth) return fail("nesting too deep");
  frames_.push_back(Frame{false, {}});
  return true;
}

bool StrictSax::end_object() {
  frames_.pop_back();
  return true;
}

bool StrictSax::start_array(std::size_t) {
  if (frames_.size() >= kMaxStrictDepth) return fail("nesting too deep");
  frames_.push_back(Frame{true, {}});
  return true;
}

bool StrictSax::end_array() {
  frames_.pop_back();
  return true;
}

bool StrictSax::key(string_t& name) {
  // Names are tracked per frame: {"a":1,"a":2} fails at the second key, while {"a":{"a":1}}
  // passes.
  if (!frames_.back().names.insert(name).second) return fail("duplicate member name");
  return true;
}

bool StrictSax::parse_error(std::size_t position, const std::string&,
                            const nlohmann::detail::exception& ex) {
  return fail(DescribeParseError(position, ex));
}

bool StrictSax::fail(std::string message) {
  // The first message is kept, so a later failure cannot replace the original cause.
  if (!error_) error_ = std::move(message);
  return false;
}

// Returns nullopt on success. A fault recorded by the handler wins over the generic text, which
// covers a parse that stopped or threw without recording one.
std::optional<std::string> RunStrict(std::string_view text, StrictSax& sax) {
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sax.error()) return sax.error();
  if (!ok) return std::string("invalid JSON");
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> ReadStrict(std::string_view text) {
  DomSax sax;
  // On a fault the partly built root is dropped with the handler.
  if (std::optional<std::string> fault = RunStrict(text, sax)) return std::unexpected(*fault);
  return std::move(sax.root);
}

}  // namespace tazu_rpc::json
