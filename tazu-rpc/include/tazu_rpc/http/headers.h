// HeaderMap: the header fields of one HTTP request or response.
//
// Fields keep the order in which they arrived or were added; names are held
// in lower case and compared without regard to ASCII case, so "Content-Type"
// and "content-type" are one name. A name may occur several times (requests
// carry repeated fields as they came). Values are the raw bytes of the field
// value: they may hold any byte, and callers that need a usable value check
// it with is_visible_header_value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu_rpc/header_text.h"

namespace tazu_rpc::http {

struct HeaderField {
  // Lower case.
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

class HeaderMap {
 public:
  HeaderMap() = default;

  // Adds a field after the others, keeping earlier fields of the same name.
  void append(std::string_view name, std::string_view value);
  // Replaces every field of `name` with one field holding `value`, at the
  // place of the first one (at the end when there was none).
  void set(std::string_view name, std::string_view value);
  // Removes every field of `name`; answers how many there were.
  size_t remove(std::string_view name);

  // The value of the first field of `name`, or nothing.
  std::optional<std::string_view> first(std::string_view name) const;
  // How many fields of `name` there are.
  size_t count(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return count(name) > 0; }

  const std::vector<HeaderField>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

// The text rules of names and values (tazu_rpc/header_text.h).
using tazu_rpc::ascii_iequals;
using tazu_rpc::ascii_lower;
using tazu_rpc::is_header_name;
using tazu_rpc::is_valid_header_value;
using tazu_rpc::is_visible_header_value;

// The first value of `name` when it is visible ASCII (is_visible_header_value),
// else nothing.
std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name);

}  // namespace tazu_rpc::http
