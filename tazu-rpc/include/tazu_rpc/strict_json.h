// Strict reading of JSON that arrives from outside: one document, nothing
// but white space after it, no object member named twice (RFC 7515 lets a
// JOSE reader refuse those, and a reader that kept the first or the last
// would disagree with some other reader of the same bytes), and bounded
// nesting.
//
// Faults are described by kind and byte offset only, never by quoting the
// input: the bytes may be a credential.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tazu_rpc::json {

// Containers may nest this deep; a deeper document is refused.
inline constexpr size_t kMaxStrictDepth = 128;

// Base of strict SAX readers. It keeps the stack of open containers with the
// member names seen in each object, refuses a repeated name and too deep a
// nesting, and keeps the first fault. A reader that overrides a container or
// key event calls the base's event first and stops when it returns false.
class StrictSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool start_object(std::size_t) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool key(string_t& name) override;
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override;

  // The first fault, when there was one.
  const std::optional<std::string>& error() const { return error_; }

 protected:
  // Records `message` unless a fault is already kept; always false, so the
  // parse stops.
  bool fail(std::string message);
  // Open containers: 0 outside the top value, 1 directly inside it.
  size_t depth() const { return frames_.size(); }
  bool in_array() const { return !frames_.empty() && frames_.back().is_array; }

 private:
  struct Frame {
    bool is_array;
    std::set<std::string, std::less<>> names;
  };
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

// Runs `sax` over `text` as one strict document. Returns the fault's
// description (the reader's own, or the parser's kind and byte offset), or
// nothing when the document was read through.
std::optional<std::string> RunStrict(std::string_view text, StrictSax& sax);

// The document of `text` as a value, or the description of its fault.
std::expected<nlohmann::json, std::string> ReadStrict(std::string_view text);

}  // namespace tazu_rpc::json
