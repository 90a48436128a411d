/*
 * Trims a UTF-8 text from the front and then from the back, one character per pass. The result is
 * a view into the caller's bytes, so those must outlive it, and a text of nothing but white space
 * comes back empty.
 */
#include "white_space.h"

#include <array>

namespace corvane_server::config {
namespace {

// The multi-byte white-space characters in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    if (IsAsciiSpace(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    size_t cut = 0;
    for (std::string_view space : kWideSpaces) {
      if (text.starts_with(space)) cut = space.size();
    }
    if (cut == 0) break;
    text.remove_prefix(cut);
  }
  while (!text.empty()) {
    if (IsAsciiSpace(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    size_t cut = 0;
    for (std::string_view space : kWideSpaces) {
      // The whole sequence must match, so a letter that ends in the same byte stays: "à" is C3 A0
      // and does not end with C2 A0.
      if (text.ends_with(space)) cut = space.size();
    }
    if (cut == 0) break;
    text.remove_suffix(cut);
  }
  return text;
}

}  // namespace corvane_server::config
