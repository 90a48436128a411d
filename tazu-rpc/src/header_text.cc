/*
 * Byte-by-byte checks for header names and values, plus thin ASCII case wrappers; the two value
 * checks differ only in how they treat bytes from 0x80 up.
 */
#include "tazu_rpc/header_text.h"

#include <algorithm>

#include "ascii/case.h"

namespace tazu_rpc {

std::string ascii_lower(std::string_view text) { return ascii::Lower(text); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoringCase(a, b);
}

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Accepts 0x80 to 0xFF, so UTF-8 text passes here; CR, LF, NUL and DEL still fail, and an empty
// value passes.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_header_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace tazu_rpc
